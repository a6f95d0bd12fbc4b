/*
 * Reads a whole FLV file into memory and walks its tags one after another, each an 11-byte header,
 * the body and a 4-byte previous-tag size, copying out type, timestamp and body.
 */
#include "FlvReader.h"

#include <fstream>
#include <iterator>

namespace {

uint32_t readUInt24(const uint8_t* bytes)
{
    return (uint32_t{bytes[0]} << 16) | (uint32_t{bytes[1]} << 8) | bytes[2];
}

} // namespace

std::vector<TestFlvTag> ReadFlvTags(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<TestFlvTag> tags;
    if (bytes.size() < 13 || bytes[0] != 'F' || bytes[1] != 'L' || bytes[2] != 'V') {
        return tags;
    }
    const uint32_t headerSize = (uint32_t{bytes[5]} << 24) | (uint32_t{bytes[6]} << 16) | (uint32_t{bytes[7]} << 8) | bytes[8];
    // With the usual 9-byte header the first tag starts at 13; the header size comes from bytes 5
    // to 8.
    size_t position = size_t{headerSize} + 4; // the header, then the first previous-tag size
    while (position + 11 <= bytes.size()) {
        const uint8_t* header = bytes.data() + position;
        const uint32_t dataSize = readUInt24(header + 1);
        if (position + 11 + dataSize + 4 > bytes.size()) {
            break;
        }
        TestFlvTag tag;
        tag.type = header[0] & 0x1F;
        // Bytes 4 to 6 carry the low 24 bits of the timestamp and byte 7 its upper 8.
        tag.timestamp = readUInt24(header + 4) | (uint32_t{header[7]} << 24);
        tag.body.assign(header + 11, header + 11 + dataSize);
        tags.push_back(std::move(tag));
        position += 11 + dataSize + 4;
    }
    return tags;
}
