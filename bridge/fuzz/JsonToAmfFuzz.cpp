// Browser text as a call message: converting its "params" either gives AMF bytes that read back
// as the same number of arguments, or refuses the value with the codec's exception.

#include "bridge/AmfToJson.h"
#include "bridge/JsonToAmf.h"

#include "rtmp/Amf.h"
#include "rtmp/Exception.h"

#include <json/reader.h>

#include <cstdint>
#include <cstdlib>
#include <string>

using namespace NsBridge;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Json::Value message;
    Json::Reader reader;
    try {
        if (!reader.parse(std::string(reinterpret_cast<const char*>(data), size), message) || !message.isObject()) {
            return 0;
        }
    } catch (...) {
        return 0;  // jsoncpp's own limits
    }
    std::shared_ptr<IByteBuffer> bytes;
    try {
        bytes = serializeNCCallParams(message);
    } catch (const Exception& error) {
        if (error.getCode() != NsKelCalvane::NsAmf::kAmfUnencodable) {
            std::abort();
        }
        return 0;
    }
    const Json::Value& params = message["params"];
    const unsigned expected = params.isArray() || params.isObject() ? params.size() : 0;
    Json::Value back;
    deserializeNCCallParamsInternal(bytes, back);
    if (back.size() != expected) {
        std::abort();
    }
    return 0;
}
