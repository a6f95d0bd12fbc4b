#pragma once
// AMF to browser JSON: AMF argument bytes from the RTMP server become a JSON object with the
// members arg_0, arg_1, ... Values are converted to at most the AMF depth limit and within a
// budget that keeps values shared through AMF references from expanding without bound; what
// lies beyond either bound becomes null.

#include "rtmp/AmfValues.h"
#include "rtmp/ByteBuffer.h"
#include "rtmp/PropertyValue.h"

#include <json/value.h>

#include <memory>
#include <string>

namespace NsBridge {

// Reads `size` bytes of AMF0 arguments at `data` (copied; the caller keeps them) and sets the
// members arg_0, arg_1, ... of `out`. A null or undefined argument becomes null and the list
// goes on; it ends at the end of the data or before the first value that cannot be read. No
// argument leaves `out` as it was. Always true.
bool deserializeNCCallParams(const char* data, unsigned size, Json::Value& out);
// The same from a buffer's unread bytes.
bool deserializeNCCallParamsInternal(const std::shared_ptr<IByteBuffer>& arguments, Json::Value& out);

// Sets the member `name` of `out` from one property value: empty as null, numbers (NaN as null),
// booleans, strings with all their bytes, AMF objects and ECMA arrays as objects, strict arrays
// as arrays, dates as formatAmfDate text, any other kind as a text that names the kind.
void HandlePropertyValue(const std::string& name, const std::shared_ptr<IPropertyValue>& value, Json::Value& out);
// Appends the elements of `array` to the JSON array `out` by the same rules, except that a
// string element ends at its first NUL byte.
void HandlePropertyValue(const NsKelCommon::NsAmf::TStrictArray& array, Json::Value& out);

// "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC with three millisecond digits; the AMF time-zone field is not
// part of the instant and is left out. Empty for no date and for years beyond 0 to 9999.
std::string formatAmfDate(const std::shared_ptr<NsKelCommon::NsAmf::TDate>& date);

} // namespace NsBridge
