// Text messages from a browser: parsing and the member conversions never crash; what they
// throw is a std::exception that the handler answers.

#include "bridge/BrowserJson.h"

#include <exception>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto parsed = NsBridge::ParseBrowserText(reinterpret_cast<const char*>(data), size);
    if (!parsed) {
        return 0;
    }
    for (const char* name : {"type", "method", "nsId", "echoCount", "value"}) {
        try {
            NsBridge::MemberText(*parsed, name);
            NsBridge::MemberInt(*parsed, name);
            NsBridge::MemberUInt(*parsed, name);
            NsBridge::MemberDouble(*parsed, name);
            NsBridge::MemberBool(*parsed, name);
        } catch (const std::exception&) {
        }
    }
    NsBridge::ToCompactJson(*parsed);
    return 0;
}
