#pragma once
// Browser JSON to AMF: the "params" member of a browser message becomes the AMF0 argument bytes
// of an RTMP command or data message.

#include "rtmp/ByteBuffer.h"
#include "rtmp/PropertyValue.h"

#include <json/value.h>

#include <memory>

namespace NsBridge {

// The AMF0 arguments for the member "params" of `message`: an array gives one argument per
// element, an object one per member value in ascending byte order of the names; any other kind,
// or no "params", gives an empty buffer. Throws Exception(kAmfUnencodable) for values nested
// deeper than the AMF depth limit, a key over 65535 bytes or arguments larger than the largest
// RTMP message, and "Out of Memory".
std::shared_ptr<IByteBuffer> serializeNCCallParams(const Json::Value& message);

// One JSON value as a property value: null gives an empty value (AMF null); integers within the
// signed 32-bit range an int, every other integer a double with its value (so 3000000000 stays
// 3000000000); reals a double; strings all their bytes; arrays a strict array; objects an AMF
// object with its members in ascending byte order of their names.
std::shared_ptr<IPropertyValue> serializeNCCallParamsInternal(const Json::Value& value);

} // namespace NsBridge
