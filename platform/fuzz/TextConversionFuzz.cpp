// Any bytes convert to UTF-16 and back without error, and the result is stable.

#include "platform/TextConversion.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string once = WideToUtf8(Utf8ToWide(text));
    if (WideToUtf8(Utf8ToWide(once)) != once) {
        std::abort();
    }
    std::u16string wide(size / 2, u'\0');
    for (size_t i = 0; i < wide.size(); ++i) {
        wide[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    }
    const std::string utf8 = WideToUtf8(wide);
    if (WideToUtf8(Utf8ToWide(utf8)) != utf8) {
        std::abort();
    }
    return 0;
}
