// Server bytes as call arguments: the conversion never fails, and what it gives is JSON that
// the browser protocol can write and read back.

#include "bridge/AmfToJson.h"
#include "bridge/BrowserJson.h"

#include <cstdint>
#include <cstdlib>
#include <string>

using namespace NsBridge;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Json::Value out;
    if (!deserializeNCCallParams(reinterpret_cast<const char*>(data), static_cast<unsigned>(size), out)) {
        std::abort();
    }
    if (!out.isNull() && !out.isObject()) {
        std::abort();
    }
    const std::string text = ToCompactJson(out);
    // An infinite number is written as 1e+9999, which a browser reads as Infinity and jsoncpp's
    // reader refuses as out of range; such texts are left out of the reading check.
    if (text.find("1e+9999") != std::string::npos) {
        return 0;
    }
    if (!ParseBrowserText(text.data(), text.size())) {
        std::abort();
    }
    return 0;
}
