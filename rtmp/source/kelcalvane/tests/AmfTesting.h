#pragma once
// Byte-level helpers for the codec tests: hex vectors, encoding into a fresh buffer, decoding.

#include "ByteBufferTesting.h"

#include "rtmp/Amf.h"

#include <cstdint>
#include <string>

namespace NsTest {

// "03 00 01 61" -> the bytes; spaces are ignored.
inline std::string hex(const std::string& text)
{
    std::string bytes;
    int high = -1;
    for (char c : text) {
        int nibble = -1;
        if (c >= '0' && c <= '9') {
            nibble = c - '0';
        } else if (c >= 'A' && c <= 'F') {
            nibble = c - 'A' + 10;
        } else if (c >= 'a' && c <= 'f') {
            nibble = c - 'a' + 10;
        } else {
            continue;
        }
        if (high < 0) {
            high = nibble;
        } else {
            bytes.push_back(static_cast<char>(high * 16 + nibble));
            high = -1;
        }
    }
    return bytes;
}

inline std::string toHex(const std::string& bytes)
{
    static const char* digits = "0123456789ABCDEF";
    std::string text;
    for (unsigned char c : bytes) {
        if (!text.empty()) {
            text.push_back(' ');
        }
        text.push_back(digits[c >> 4]);
        text.push_back(digits[c & 15]);
    }
    return text;
}

// Measures, writes into a buffer of exactly that size, checks both counts agree; the bytes.
template <class Value>
std::string encode(const Value& value, bool withMarker = true)
{
    const unsigned measured = NsKelCalvane::NsAmf::amfSerialize(value, nullptr, withMarker);
    auto buffer = IByteBuffer::Create(measured, nullptr);
    const unsigned written = NsKelCalvane::NsAmf::amfSerialize(value, buffer, withMarker);
    if (written != measured) {
        return "measure " + std::to_string(measured) + " != written " + std::to_string(written);
    }
    return contentOf(buffer);
}

// A buffer holding `bytes`, split into two chunks in the middle to exercise chunked input.
inline std::shared_ptr<IByteBuffer> input(const std::string& bytes)
{
    if (bytes.size() < 2) {
        return bufferOf({bytes});
    }
    const size_t half = bytes.size() / 2;
    return bufferOf({bytes.substr(0, half), bytes.substr(half)});
}

inline std::shared_ptr<IPropertyValue> decodeValue(const std::string& bytes, unsigned* consumed = nullptr)
{
    std::shared_ptr<IPropertyValue> value;
    const unsigned count = NsKelCalvane::NsAmf::amfDeserialize(input(bytes), value);
    if (consumed) {
        *consumed = count;
    }
    return value;
}

} // namespace NsTest
