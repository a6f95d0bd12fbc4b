#pragma once
// The AMF0 writers over a sink, for encoders that build one body out of several values.

#include "AmfSink.h"

#include "rtmp/PropertyValue.h"

#include <memory>
#include <string>

namespace NsKelCalvane::NsAmf {

// By the value's held type, with its marker; an empty pointer is Null.
void writeAmfValue(AmfSink& sink, const std::shared_ptr<IPropertyValue>& value);
// String or long string with marker; without marker the 16-bit length form.
void writeAmfString(AmfSink& sink, const std::string& text, bool withMarker);
// A key or bare name: 16-bit length and the bytes; longer than 65535 bytes is refused.
void writeAmfShortString(AmfSink& sink, const std::string& text);

} // namespace NsKelCalvane::NsAmf
