#pragma once
// Helpers of the conversion tests: AMF bytes written as hex, JSON read and written the way the
// browser protocol reads and writes it.

#include "rtmp/ByteBuffer.h"

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace NsBridgeTest {

// "00 3F F0" -> the bytes; blanks are ignored.
inline std::string hex(const std::string& text)
{
    std::string bytes;
    std::string digits;
    for (char c : text) {
        if (c != ' ') {
            digits += c;
        }
    }
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

inline std::string hexOf(const std::shared_ptr<IByteBuffer>& buffer)
{
    static const char* const kDigits = "0123456789ABCDEF";
    std::string bytes(buffer->getSize(), '\0');
    if (!bytes.empty()) {
        buffer->read(bytes.data(), static_cast<unsigned>(bytes.size()));
    }
    std::string text;
    for (unsigned char byte : bytes) {
        if (!text.empty()) {
            text += ' ';
        }
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text;
}

inline Json::Value parseJson(const std::string& text)
{
    Json::Value value;
    Json::Reader reader;
    if (!reader.parse(text, value)) {
        throw std::runtime_error("test JSON does not parse: " + text);
    }
    return value;
}

// Compact, members in name order: the form the worker sends to the browser.
inline std::string compactJson(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["commentStyle"] = "None";
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

} // namespace NsBridgeTest
