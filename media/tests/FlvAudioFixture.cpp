/*
 * These are helpers for audio tests built on files that ffmpeg writes. TempFolder makes a private
 * directory with mkdtemp and removes it recursively when destroyed; RunFfmpeg runs the tool
 * through the shell; ReadFileBytes and WriteFileBytes move whole files. ReadFlvAudioTags walks FLV
 * tags and keeps each audio tag's first body byte apart from the rest, and WriteFlvAudioFile
 * rebuilds an audio-only FLV from such tags. ReadOggAudioPackets reassembles packets from Ogg page
 * lacing. SamplesOf and SnrDb turn raw 16-bit PCM into samples and compare two signals in
 * decibels. The functions share no state.
 */
#include "FlvAudioFixture.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>

namespace NsMediaTest {

TempFolder::TempFolder()
{
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array. A failure
    // throws, so every constructed object owns a folder.
    char pattern[] = "/tmp/calvane-media-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    m_path = pattern;
}

TempFolder::~TempFolder()
{
    std::error_code ignored;
    // The error_code overload keeps a removal failure from throwing out of the destructor.
    std::filesystem::remove_all(m_path, ignored);
}

bool RunFfmpeg(const std::string& arguments)
{
    // The arguments reach the shell unescaped. -y overwrites existing outputs, and -nostdin keeps
    // ffmpeg from reading the terminal.
    const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y " + arguments;
    return std::system(command.c_str()) == 0;
}

std::vector<uint8_t> ReadFileBytes(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<FlvAudioTag> ReadFlvAudioTags(const std::string& path)
{
    const std::vector<uint8_t> file = ReadFileBytes(path);
    std::vector<FlvAudioTag> tags;
    // The 9-byte header plus the first 4-byte previous-tag size need at least 13 bytes.
    if (file.size() < 13 || std::memcmp(file.data(), "FLV", 3) != 0) {
        return tags;
    }
    const auto be = [&](size_t at, int count) {
        uint32_t value = 0;
        for (int i = 0; i < count; ++i) {
            value = (value << 8) | file[at + static_cast<size_t>(i)];
        }
        return value;
    };
    // Bytes 5 to 8 hold the header length (9 in a plain FLV), so the first tag starts at 13.
    size_t at = be(5, 4) + 4; // header, then the first previous-tag size
    // Each tag is an 11-byte header (type, 3-byte body size, timestamp, stream id), then the body,
    // then a 4-byte previous-tag size. A tag cut short by the end of the file ends the walk.
    while (at + 11 <= file.size()) {
        const uint8_t type = file[at];
        const uint32_t size = be(at + 1, 3);
        if (at + 11 + size > file.size()) {
            break;
        }
        // Type 8 is audio. Other tag types and all timestamps are skipped.
        if (type == 8 && size >= 1) {
            FlvAudioTag tag;
            tag.header = file[at + 11];
            tag.payload.assign(file.begin() + static_cast<long>(at + 12), file.begin() + static_cast<long>(at + 11 + size));
            tags.push_back(std::move(tag));
        }
        at += 11 + size + 4;
    }
    return tags;
}

void WriteFlvAudioFile(const std::string& path, const std::vector<FlvAudioTag>& tags)
{
    // Signature, version 1, flags 0x04 for audio only, header length 9, then a first previous-tag
    // size of zero.
    std::vector<uint8_t> out = {'F', 'L', 'V', 1, 0x04, 0, 0, 0, 9, 0, 0, 0, 0};
    const auto put = [&](uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i) {
            out.push_back(static_cast<uint8_t>(value >> (8 * i)));
        }
    };
    uint32_t timestamp = 0;
    for (const auto& tag : tags) {
        // The body size includes the header byte. For example, a 100-byte payload gives size 101
        // and a trailing previous-tag size of 112.
        const uint32_t size = static_cast<uint32_t>(tag.payload.size() + 1);
        out.push_back(8);
        put(size, 3);
        // The low 24 bits of the timestamp come first, then its top byte as the extended field,
        // then stream id 0.
        put(timestamp & 0xFFFFFF, 3);
        out.push_back(static_cast<uint8_t>(timestamp >> 24));
        put(0, 3);
        out.push_back(tag.header);
        out.insert(out.end(), tag.payload.begin(), tag.payload.end());
        put(size + 11, 4);
        timestamp += 20;
    }
    WriteFileBytes(path, out);
}

std::vector<int16_t> SamplesOf(const uint8_t* bytes, size_t length)
{
    // An odd trailing byte is dropped. The memcpy reads native byte order and is skipped for empty
    // input.
    std::vector<int16_t> samples(length / 2);
    if (!samples.empty()) {
        std::memcpy(samples.data(), bytes, samples.size() * 2);
    }
    return samples;
}

std::vector<int16_t> SamplesOf(const std::vector<uint8_t>& bytes)
{
    return SamplesOf(bytes.data(), bytes.size());
}

double SnrDb(const std::vector<int16_t>& reference, const std::vector<int16_t>& tested)
{
    // Only the common length is compared. A signal of all 1000 against all 990 gives 10 log10(10^6
    // / 100) = 40 dB. Equal inputs, empty ones included, give +inf.
    const size_t count = std::min(reference.size(), tested.size());
    double signal = 0;
    double noise = 0;
    for (size_t i = 0; i < count; ++i) {
        const double difference = static_cast<double>(reference[i]) - tested[i];
        signal += static_cast<double>(reference[i]) * reference[i];
        noise += difference * difference;
    }
    if (noise == 0) {
        return std::numeric_limits<double>::infinity();
    }
    return 10 * std::log10(signal / noise);
}

} // namespace NsMediaTest

namespace NsMediaTest {

std::vector<std::vector<uint8_t>> ReadOggAudioPackets(const std::string& path)
{
    const std::vector<uint8_t> file = ReadFileBytes(path);
    std::vector<std::vector<uint8_t>> packets;
    std::vector<uint8_t> current;
    size_t at = 0;
    // Pages are read while each starts with OggS and has room for its 27-byte header. Byte 26 is
    // the number of lacing values that follow.
    while (at + 27 <= file.size() && std::memcmp(file.data() + at, "OggS", 4) == 0) {
        const size_t segments = file[at + 26];
        if (at + 27 + segments > file.size()) {
            break;
        }
        size_t body = at + 27 + segments;
        for (size_t s = 0; s < segments; ++s) {
            const size_t lace = file[at + 27 + s];
            if (body + lace > file.size()) {
                return packets;
            }
            current.insert(current.end(), file.begin() + static_cast<long>(body), file.begin() + static_cast<long>(body + lace));
            body += lace;
            // A lace of 255 means the packet continues, possibly into the next page, which is why
            // current lives outside the page loop. A shorter lace ends the packet, so laces of
            // 255, 255 and 10 make one 520-byte packet.
            if (lace < 255) {
                packets.push_back(std::move(current));
                current.clear();
            }
        }
        at = body;
    }
    // The first two packets are the stream headers. With fewer than two, nothing is returned.
    if (packets.size() >= 2) {
        packets.erase(packets.begin(), packets.begin() + 2);
    } else {
        packets.clear();
    }
    return packets;
}

} // namespace NsMediaTest
