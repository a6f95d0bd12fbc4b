// Which FLV bodies are decoder configurations.

#include "bridge/DecoderConfiguration.h"

#include <gtest/gtest.h>

#include <string>

using namespace NsBridge;

TEST(DecoderConfigurationTest, AvcAndAacConfigurationsAreTheirCodecsPacketTypeZero)
{
    const struct {
        std::string body;
        bool avc, aac;
    } cases[] = {
        {std::string("\x17\x00\x00\x00\x00", 5), true, false}, // AVCDecoderConfigurationRecord
        {std::string("\x27\x00", 2), true, false},             // an inter frame's type
        {std::string("\x57\x00", 2), false, false},            // a command frame: start of seeking
        {std::string("\x17\x01", 2), false, false},            // a key frame
        {std::string("\x12\x00", 2), false, false},            // codec 2
        {std::string("\x1c\x00", 2), false, false},            // codec 12
        {std::string("\xaf\x00\x12\x10", 4), false, true},     // AudioSpecificConfig
        {std::string("\xa2\x00", 2), false, true},             // sound format 10 whatever the rate
        {std::string("\xaf\x01", 2), false, false},            // raw AAC
        {std::string("\x2f\x00", 2), false, false},            // MP3
        {std::string("\x17", 1), false, false},                // too short to tell
        {std::string("\xaf", 1), false, false},
        {std::string(), false, false},
    };
    for (const auto& testCase : cases) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(testCase.body.data());
        const auto length = static_cast<uint32_t>(testCase.body.size());
        EXPECT_EQ(IsAvcDecoderConfiguration(bytes, length), testCase.avc) << testing::PrintToString(testCase.body);
        EXPECT_EQ(IsAacDecoderConfiguration(bytes, length), testCase.aac) << testing::PrintToString(testCase.body);
    }
}
