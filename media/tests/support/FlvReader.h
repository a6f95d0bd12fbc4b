#pragma once
// A test-side FLV reader: the tags of a whole file, each with its type, timestamp and body.

#include <cstdint>
#include <string>
#include <vector>

struct TestFlvTag {
    uint8_t type = 0; // 8 audio, 9 video, 18 script data
    uint32_t timestamp = 0;
    std::vector<uint8_t> body;
};

// Empty when the file cannot be read or is not FLV; stops at the first incomplete tag.
std::vector<TestFlvTag> ReadFlvTags(const std::string& path);
