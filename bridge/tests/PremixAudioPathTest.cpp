// One stream's premix path, message by message: leading silence, the silence of gaps, drops,
// and a new decoder and conversion when the format changes. G.711 and Nellymoser payloads of
// any bytes decode, so the messages are made here.

#include "bridge/PremixAudioPath.h"

#include "ScriptedClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace NsBridge;
using namespace std::chrono_literals;

namespace {

struct Delivery {
    size_t samples;
    bool silent;

    friend bool operator==(const Delivery&, const Delivery&) = default;
};

std::ostream& operator<<(std::ostream& out, const Delivery& delivery)
{
    return out << (delivery.silent ? "silence " : "audio ") << delivery.samples;
}

std::vector<uint8_t> message(uint8_t header, size_t payload)
{
    std::vector<uint8_t> bytes{header};
    uint32_t noise = 11;
    for (size_t i = 0; i < payload; ++i) {
        noise = noise * 1664525u + 1013904223u;
        bytes.push_back(static_cast<uint8_t>(noise >> 24));
    }
    return bytes;
}

constexpr size_t kAudio = 0; // an audio delivery of any non-zero size

} // namespace

TEST(PremixAudioPath, SilenceFirstAndForGapsDropsAndFormatChanges)
{
    struct Step {
        const char* what;
        std::chrono::nanoseconds gapBefore; // negative: no gap
        uint8_t header;
        size_t payload;
        uint32_t premixRate;
        std::vector<Delivery> expected;
    };
    const auto none = -1ns;
    const Step steps[] = {
        {"first audio", none, 0x72, 160, 22050, {{4410, true}, {kAudio, false}}},
        {"more audio", none, 0x72, 160, 22050, {{kAudio, false}}},
        {"after a 50 ms gap", 50ms, 0x72, 160, 22050, {{1103, true}, {kAudio, false}}},
        {"a gap under 1 ms", 500us, 0x72, 160, 22050, {{kAudio, false}}},
        {"a 300 ms gap gives 200 ms", 300ms, 0x72, 160, 22050, {{4410, true}, {kAudio, false}}},
        {"AAC is dropped", 100ms, 0xAF, 100, 22050, {}},
        {"the dropped message ended the gap", none, 0x72, 160, 22050, {{kAudio, false}}},
        {"a Nellymoser block too short", none, 0x6A, 10, 22050, {}},
        {"Nellymoser at the premix rate passes whole", none, 0x6A, 128, 22050, {{512, false}}},
        {"MP3 without a whole frame gives nothing yet", none, 0x2E, 400, 22050, {}},
        {"the conversion follows the premix rate", none, 0x6A, 128, 44100, {{1024, false}}},
    };
    auto clock = std::make_shared<ScriptedClock>();
    CPremixAudioPath path(clock);
    for (const auto& step : steps) {
        if (step.gapBefore >= 0ns) {
            path.markGap();
            clock->advance(step.gapBefore);
        }
        std::vector<Delivery> delivered;
        const auto bytes = message(step.header, step.payload);
        path.handleAudio(1234, bytes.data(), static_cast<uint32_t>(bytes.size()), step.premixRate,
                         [&](uint32_t timestamp, const DataSpan& pcm) {
                             EXPECT_EQ(timestamp, 1234u);
                             const bool silent = std::all_of(pcm.data, pcm.data + pcm.length, [](uint8_t b) { return b == 0; });
                             delivered.push_back({static_cast<size_t>(pcm.length / 2), silent});
                         });
        ASSERT_EQ(delivered.size(), step.expected.size()) << step.what;
        for (size_t i = 0; i < delivered.size(); ++i) {
            if (step.expected[i].samples == kAudio) {
                EXPECT_FALSE(delivered[i].silent) << step.what;
                EXPECT_GT(delivered[i].samples, 0u) << step.what;
            } else {
                EXPECT_EQ(delivered[i], step.expected[i]) << step.what;
            }
        }
    }
}

// Some servers keep a quiet stream alive with 5-byte audio messages, 0B or 0F and four zero
// bytes. They are no audio: a gap they fall into goes on, and the silence that fills it when the
// stream's audio comes back covers them too.
TEST(PremixAudioPath, KeepAlivePlaceholdersLeaveTheGapOpen)
{
    auto clock = std::make_shared<ScriptedClock>();
    CPremixAudioPath path(clock);
    std::vector<Delivery> delivered;
    const auto handle = [&](const std::vector<uint8_t>& bytes) {
        delivered.clear();
        path.handleAudio(
            0, bytes.data(), static_cast<uint32_t>(bytes.size()), 22050, [&](uint32_t, const DataSpan& pcm) {
                const bool silent = std::all_of(pcm.data, pcm.data + pcm.length, [](uint8_t b) { return b == 0; });
                delivered.push_back({static_cast<size_t>(pcm.length / 2), silent});
            });
    };
    const auto audio = message(0x72, 160);
    handle(audio);
    ASSERT_EQ(delivered.size(), 2u) << "leading silence and the audio";

    path.markGap();
    for (const uint8_t header : {0x0B, 0x0F}) {
        clock->advance(60ms);
        handle({header, 0, 0, 0, 0});
        EXPECT_TRUE(delivered.empty()) << int(header);
    }
    handle(audio);
    ASSERT_EQ(delivered.size(), 2u) << "the gap's silence, then the audio";
    EXPECT_EQ(delivered[0], (Delivery{2646, true})) << "120 ms at 22050 Hz";
    EXPECT_FALSE(delivered[1].silent);
}
