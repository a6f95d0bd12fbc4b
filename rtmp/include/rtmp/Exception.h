#pragma once
// The SDK's one exception type and its allocation helpers.

#include "ErrorCodes.h"

#include <cstddef>
#include <cstdint>

// A coded SDK error, thrown by value and caught by reference. Not a std::exception.
class Exception {
public:
    explicit Exception(int32_t code) : m_iCode(code) {}
    int32_t getCode() const { return m_iCode; }

private:
    int32_t m_iCode;
};

namespace NsCommon {

// The text that every SDK allocation failure throws (as a const char*).
inline constexpr const char* kOutOfMemory = "Out of Memory";

[[noreturn]] void throwOutOfMemory();

} // namespace NsCommon

class MemoryManager {
public:
    // malloc(size); a null result throws the text "Out of Memory".
    static void* New(uint64_t size);
    // free(block) when block is not null.
    static void Delete(void* block);
};
