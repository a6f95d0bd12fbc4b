// Mixing one period from the premix buffers, and the bounds kept when streams append.

#include "bridge/PremixBuffers.h"

#include <gtest/gtest.h>

#include <vector>

using NsBridge::CPremixBuffers;

namespace {

void add(CPremixBuffers& buffers, const std::string& nsId, const std::vector<int16_t>& samples)
{
    // The stream name is "name-" followed by the nsId, and the byte count is two per 16-bit
    // sample.
    buffers.add(nsId, "name-" + nsId, reinterpret_cast<const uint8_t*>(samples.data()), samples.size() * 2);
}

std::vector<int16_t> ramp(size_t count, int16_t first)
{
    // Gives `count` consecutive values from `first`, so ramp(3, 1) is {1, 2, 3}.
    std::vector<int16_t> samples(count);
    for (size_t i = 0; i < count; ++i) {
        samples[i] = static_cast<int16_t>(first + static_cast<int16_t>(i));
    }
    return samples;
}

} // namespace

TEST(PremixBuffers, MixingAlignsStreamsToTheEndOfThePeriodAndClamps)
{
    struct Case {
        const char* what;
        std::vector<std::vector<int16_t>> streams; // one buffer each, "a", "b", ...
        uint64_t count;
        uint64_t answered;
        std::vector<int16_t> mixed;
        std::vector<int16_t> left; // mixed from what the buffers keep
    };
    // A 507-sample period holding 300 samples is expected as 207 zeros followed by 1..300, because
    // a stream that is short is aligned to the end of the period.
    std::vector<int16_t> behind(207, 0);
    const auto three = ramp(300, 1);
    behind.insert(behind.end(), three.begin(), three.end());
    // `answered` is 0 when no buffer holds data. In "shorter stream plays last" at count 4, the
    // second stream becomes 0, 0, 1, 2, and adding it to 10, 10, 10, 10 gives 10, 10, 11, 12,
    // while the first stream's 3 stays behind.
    const Case cases[] = {
        {"no buffers", {}, 4, 0, {0, 0, 0, 0}, {}},
        {"only empty buffers", {{}, {}}, 3, 0, {0, 0, 0}, {}},
        {"one stream behind: silence first", {ramp(300, 1)}, 507, 507, behind, {}},
        {"one stream ahead keeps the rest", {{1, 2, 3, 4, 5}}, 3, 3, {1, 2, 3}, {4, 5}},
        {"shorter stream plays last", {{10, 10, 10, 10, 3}, {1, 2}}, 4, 4, {10, 10, 11, 12}, {3}},
        {"clamped up", {{30000, 1}, {10000, 1}}, 2, 2, {32767, 2}, {}},
        {"clamped down", {{-30000, -1}, {-10000, -1}}, 2, 2, {-32768, -2}, {}},
        {"three streams", {{20000}, {20000}, {-20000}}, 1, 1, {20000}, {}},
        {"an empty stream is silence", {{5, 6}, {}}, 2, 2, {5, 6}, {}},
    };
    for (const auto& c : cases) {
        CPremixBuffers buffers(22050);
        for (size_t s = 0; s < c.streams.size(); ++s) {
            add(buffers, std::string(1, static_cast<char>('a' + s)), c.streams[s]);
        }
        // Starting from {99} shows that mix replaces the vector's contents with exactly `count`
        // samples.
        std::vector<int16_t> mixed{99};
        EXPECT_EQ(buffers.mix(c.count, mixed), c.answered) << c.what;
        EXPECT_EQ(mixed, c.mixed) << c.what;
        // What is left comes out of the next pass, at the end of its period.
        std::vector<int16_t> rest;
        // Asking for one sample more than is left puts the leftover at the end, after one sample
        // of silence, and that sample is skipped below. With nothing left, the pass answers 0.
        EXPECT_EQ(buffers.mix(c.left.size() + 1, rest), c.left.empty() ? 0u : c.left.size() + 1) << c.what;
        EXPECT_EQ(std::vector<int16_t>(rest.begin() + 1, rest.end()), c.left) << c.what;
    }
}

TEST(PremixBuffers, AppendsAreCutToFiveHundredMillisecondsUnlessRecording)
{
    struct Case {
        uint32_t rate;
        bool recording;
        std::vector<size_t> appends;
        uint64_t lastDropped;
        const char* report;
    };
    // At 48000 Hz, 500 ms is 24000 samples, so 30000 drops 6000. When recording, all 30000 samples
    // (625 ms) are kept.
    const Case cases[] = {
        {48000, false, {30000}, 6000, " StreamID = \"a\" playing \"name-a\" has 500ms of data\r\n"},
        {48000, false, {24000}, 0, " StreamID = \"a\" playing \"name-a\" has 500ms of data\r\n"},
        {48000, true, {30000}, 0, " StreamID = \"a\" playing \"name-a\" has 625ms of data\r\n"},
        // 503 ms: 3 ms of samples go (66 at 22050 Hz), 500 ms stay.
        {22050, false, {11000, 100}, 66, " StreamID = \"a\" playing \"name-a\" has 500ms of data\r\n"},
        // Recording is cut at 30 s.
        {48000, true, {48000 * 20, 48000 * 11}, 48000, " StreamID = \"a\" playing \"name-a\" has 30000ms of data\r\n"},
    };
    for (const auto& c : cases) {
        CPremixBuffers buffers(c.rate);
        buffers.setRecording(c.recording);
        uint64_t dropped = 0;
        for (size_t count : c.appends) {
            const std::vector<int16_t> samples(count, 7);
            // Only the count dropped by the last append is checked.
            dropped = buffers.add("a", "name-a", reinterpret_cast<const uint8_t*>(samples.data()), count * 2);
        }
        EXPECT_EQ(dropped, c.lastDropped) << c.rate << " " << c.recording;
        EXPECT_EQ(buffers.report(), c.report) << c.rate << " " << c.recording;
    }
}

TEST(PremixBuffers, OddBytesUnalignedInputNamesAndRateChanges)
{
    CPremixBuffers buffers(22050);
    // Starting one byte in gives 0x34, 0x12, which is read as the sample 0x1234 on a little-endian
    // host. The trailing 0x78 is half a sample and is not mixed.
    std::vector<uint8_t> bytes{0xFF, 0x34, 0x12, 0x78}; // one sample at an odd address, plus a stray byte
    buffers.add("s1", "first", bytes.data() + 1, 3);
    // A zero-length append with a new name renames stream s1 without adding audio. The one sample
    // it holds still reports as 0 ms.
    buffers.add("s1", "renamed", nullptr, 0);
    buffers.add("s2", "other", nullptr, 0);
    EXPECT_EQ(buffers.report(), " StreamID = \"s1\" playing \"renamed\" has 0ms of data\r\n"
                                " StreamID = \"s2\" playing \"other\" has 0ms of data\r\n");
    std::vector<int16_t> mixed;
    EXPECT_EQ(buffers.mix(1, mixed), 1u);
    EXPECT_EQ(mixed, std::vector<int16_t>{0x1234});

    buffers.erase("s2");
    EXPECT_TRUE(buffers.hasBuffers());
    buffers.setRate(22050);
    EXPECT_TRUE(buffers.hasBuffers()) << "the same rate keeps the buffers";
    // Changing the rate clears every buffer, while setting the same rate does not.
    buffers.setRate(48000);
    EXPECT_FALSE(buffers.hasBuffers());
    EXPECT_EQ(buffers.getRate(), 48000u);
}

// The report is logged as it stands: a browser's nsId or stream name must not start a line of
// its own there, whatever bytes it holds.
TEST(PremixBuffers, TheReportShowsABrowsersNamesEscaped)
{
    struct Case {
        std::string nsId;
        std::string streamName;
        std::string line;
    };
    // This text has the shape of a log line. Escaping must keep it on the report's one line.
    const std::string forged = "[2020-01-01 00:00:00.000000] [0x1] (error) : forged";
    // Newlines and CR LF become \n and \r\n, a quote and a backslash are escaped, and ESC becomes
    // \x1b.
    const Case cases[] = {
        {"a\n" + forged, "plain", " StreamID = \"a\\n" + forged + "\" playing \"plain\" has 0ms of data\r\n"},
        {"b", "x\r\n" + forged, " StreamID = \"b\" playing \"x\\r\\n" + forged + "\" has 0ms of data\r\n"},
        {"c\"\\", "\x1b[31m", " StreamID = \"c\"\\\\\" playing \"\\x1b[31m\" has 0ms of data\r\n"},
    };
    for (const Case& c : cases) {
        CPremixBuffers buffers(22050);
        buffers.add(c.nsId, c.streamName, nullptr, 0);
        const std::string report = buffers.report();
        EXPECT_EQ(report, c.line);
        // The only CR or LF in the report may be the CR LF that ends it.
        EXPECT_EQ(report.find_first_of("\r\n"), report.size() - 2) << "one line only: " << report;
    }
}
