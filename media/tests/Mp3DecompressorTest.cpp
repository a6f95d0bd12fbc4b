// The MP3 decompressor as the stream handler uses it: one FLV payload per call.

#include "Mp3TestSupport.h"

#include "media/AudioDecoderFactory.h"
#include "media/Mp3Decompressor.h"
#include "platform/RandomAccessStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

namespace {

using mp3test::EncodeOptions;

// Reads the stream's bytes as 16-bit samples; an odd trailing byte is dropped by the halving, and
// the copy is skipped when the stream is empty.
std::vector<int16_t> Samples(const CRandomAccessStream& stream)
{
    std::vector<int16_t> samples(stream.GetSize() / 2);
    if (!samples.empty()) {
        std::memcpy(samples.data(), stream.GetData(), samples.size() * 2);
    }
    return samples;
}

// pcm concatenates every call's output; bytesPerCall keeps each call's PCM size in bytes, so a
// test can check which message yielded which frame.
struct Feed {
    std::vector<int16_t> pcm;
    std::vector<size_t> bytesPerCall;
};

// Feeds the messages one call each, as the stream handler does.
Feed FeedMessages(IAudioDecoder& decoder, const std::vector<std::vector<uint8_t>>& messages)
{
    Feed feed;
    // One stream serves every call, and the whole stream is read after each call, so the expected
    // totals only add up if each Decode leaves just that call's PCM in it.
    auto stream = std::make_shared<CRandomAccessStream>();
    for (const auto& message : messages) {
        // Decode must report success for every message, including those that complete no frame and
        // yield nothing.
        EXPECT_TRUE(decoder.Decode(message.data(), static_cast<uint32_t>(message.size()), stream));
        const std::vector<int16_t> samples = Samples(*stream);
        feed.pcm.insert(feed.pcm.end(), samples.begin(), samples.end());
        feed.bytesPerCall.push_back(samples.size() * 2);
    }
    return feed;
}

// Cuts must ascend; the appended end of input makes the last piece a message. Cuts past the end
// are clamped and cuts not beyond the previous one are skipped, so no message is empty: 10 bytes
// cut at {0, 4, 4, 12} give [0, 4) and [4, 10).
std::vector<std::vector<uint8_t>> SplitAt(const std::vector<uint8_t>& bytes, std::vector<size_t> cuts)
{
    std::vector<std::vector<uint8_t>> messages;
    size_t from = 0;
    cuts.push_back(bytes.size());
    for (size_t cut : cuts) {
        cut = std::min(cut, bytes.size());
        if (cut > from) {
            messages.emplace_back(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(cut));
            from = cut;
        }
    }
    return messages;
}

// Starts at index n, so frame 0 is never a cut and the first message holds frames 0 to n-1 with
// any bytes before frame 0; with 12 frames and n = 5 the cuts are frames[5] and frames[10].
std::vector<size_t> EveryNthFrame(const std::vector<size_t>& frames, size_t n)
{
    std::vector<size_t> cuts;
    for (size_t i = n; i < frames.size(); i += n) {
        cuts.push_back(frames[i]);
    }
    return cuts;
}

TEST(Mp3Decompressor, DecodesEveryCompleteFrameOfEachMessageLikeTheReference)
{
    struct Case {
        const char* name;
        EncodeOptions options;
        uint8_t flvHeader;
        uint32_t frameBytes; // PCM of one frame
    };
    // 4608 is 1152 samples × 2 channels × 2 bytes; 1152 is 576 samples × 1 channel × 2 bytes for
    // the one-granule MPEG-2 and 2.5 frames.
    const Case cases[] = {
        {"MPEG-1 stereo", {44100, 2, "j", "-b 128", false, 1.0}, 0x2F, 4608},
        {"MPEG-1 48 kHz, marked 44 kHz by FLV", {48000, 2, "s", "-b 160", false, 1.0}, 0x2F, 4608},
        {"MPEG-2 mono", {22050, 1, "m", "-b 32", false, 1.0}, 0x2A, 1152},
        {"MPEG 2.5 8 kHz as sound format 14", {8000, 1, "m", "-b 16", true, 1.0}, 0xE2, 1152},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> mp3 = mp3test::EncodeWithLame(c.options);
        ASSERT_FALSE(mp3.empty());
        const mp3test::Pcm reference = mp3test::DecodeWithMpg123(mp3);
        const std::vector<size_t> frames = mp3test::FrameOffsets(mp3);
        // A fixed seed keeps the cuts the same on every run.
        std::mt19937 random(3);
        std::vector<size_t> randomCuts;
        // The first cut falls within the first 500 bytes and later cuts 1 to 900 bytes apart, so
        // messages are never empty and often split a frame or its header.
        for (size_t at = 1 + random() % 500; at < mp3.size(); at += 1 + random() % 900) {
            randomCuts.push_back(at);
        }
        const std::vector<std::pair<const char*, std::vector<size_t>>> feeds = {
            {"one frame per message", EveryNthFrame(frames, 1)},
            {"five frames per message", EveryNthFrame(frames, 5)},
            {"cut at random bytes", randomCuts},
        };
        for (const auto& [feedName, cuts] : feeds) {
            SCOPED_TRACE(feedName);
            // A new decoder for each feed, so no state is carried from the previous split.
            const auto decoder = CreateAudioDecoder(AudioTagHeader{c.flvHeader});
            ASSERT_NE(dynamic_cast<CMp3Decompressor*>(decoder.get()), nullptr);
            uint32_t rate = 0;
            uint32_t channels = 0;
            // Before any input the format is not yet known.
            EXPECT_FALSE(decoder->GetDecodedFormat(rate, channels));
            const Feed feed = FeedMessages(*decoder, SplitAt(mp3, cuts));
            // However the input is split, the sample count must equal the reference's.
            EXPECT_EQ(feed.pcm.size(), reference.samples.size());
            EXPECT_GT(mp3test::SnrDb(feed.pcm, reference.samples), 80.0);
            ASSERT_TRUE(decoder->GetDecodedFormat(rate, channels));
            EXPECT_EQ(rate, c.options.sampleRate);
            EXPECT_EQ(channels, c.options.channels);
            EXPECT_TRUE(std::none_of(feed.pcm.begin(), feed.pcm.end(), [](int16_t s) { return s == -32768; }));
            // Only "one frame per message" begins with 'o'; the other two feeds are skipped here.
            if (feedName[0] == 'o') {
                // The first frame waits for the next header, which comes with the second message;
                // from then on each message completes, and yields, its own frame.
                ASSERT_GT(feed.bytesPerCall.size(), 3u);
                EXPECT_EQ(feed.bytesPerCall[0], 0u);
                // For MPEG-1 stereo that is 9216 bytes, two frames at once.
                EXPECT_EQ(feed.bytesPerCall[1], 2 * c.frameBytes);
                for (size_t i = 2; i < feed.bytesPerCall.size(); ++i) {
                    EXPECT_EQ(feed.bytesPerCall[i], c.frameBytes) << "message " << i;
                }
            }
        }
    }
}

TEST(Mp3Decompressor, LayerOneTwoAndFreeFormatNeverSynchronise)
{
    const std::vector<uint8_t> mp3 = mp3test::EncodeWithLame({44100, 2, "j", "-b 128", false, 0.5});
    const std::vector<size_t> frames = mp3test::FrameOffsets(mp3);
    struct Case {
        const char* name;
        uint8_t mask1, set1, mask2, set2; // applied to header bytes 1 and 2 of every frame
    };
    const Case cases[] = {
        {"Layer I", 0xF9, 0x06, 0xFF, 0x00},
        {"Layer II", 0xF9, 0x04, 0xFF, 0x00},
        {"free format", 0xFF, 0x00, 0x0F, 0x00},
        {"bit-rate index 15", 0xFF, 0x00, 0x0F, 0xF0},
        {"sampling frequency 3", 0xFF, 0x00, 0xF3, 0x0C},
        {"reserved version", 0xE7, 0x08, 0xFF, 0x00},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> patched = mp3;
        for (size_t at : frames) {
            patched[at + 1] = static_cast<uint8_t>((patched[at + 1] & c.mask1) | c.set1);
            patched[at + 2] = static_cast<uint8_t>((patched[at + 2] & c.mask2) | c.set2);
        }
        CMp3Decompressor decoder(AudioTagHeader{0x2F});
        const Feed feed = FeedMessages(decoder, SplitAt(patched, EveryNthFrame(frames, 1)));
        // Not one frame yields PCM, yet HasDecoder still reports true.
        EXPECT_TRUE(feed.pcm.empty());
        EXPECT_TRUE(decoder.HasDecoder());
    }
}

TEST(Mp3Decompressor, RecoversFromGarbageBetweenFramesAndTruncation)
{
    const EncodeOptions options{44100, 2, "j", "-b 128", false, 2.0};
    const std::vector<uint8_t> mp3 = mp3test::EncodeWithLame(options);
    const mp3test::Pcm reference = mp3test::DecodeWithMpg123(mp3);
    const std::vector<size_t> frames = mp3test::FrameOffsets(mp3);
    constexpr size_t kFrameSamples = 1152 * 2;
    constexpr size_t kCompared = 20 * kFrameSamples;

    std::mt19937 random(11);
    std::vector<uint8_t> garbled(mp3.begin(), mp3.begin() + static_cast<long>(frames[20]));
    for (int i = 0; i < 3000; ++i) {
        garbled.push_back(static_cast<uint8_t>(random()));
    }
    // Placed directly before the frame at frames[20], so a sync search starting at this byte sees
    // the real header one byte later.
    garbled.push_back(0xFF); // a lone sync-looking byte right before the next frame
    garbled.insert(garbled.end(), mp3.begin() + static_cast<long>(frames[20]), mp3.end());

    CMp3Decompressor decoder(AudioTagHeader{0x2F});
    // Cuts come from the offsets found in the garbled stream, not from the clean one.
    const Feed feed = FeedMessages(decoder, SplitAt(garbled, EveryNthFrame(mp3test::FrameOffsets(garbled), 1)));
    ASSERT_GE(feed.pcm.size(), kCompared);
    // The tail, after the decoder found its way back, is the reference's tail.
    const std::vector<int16_t> tail(feed.pcm.end() - kCompared, feed.pcm.end());
    const std::vector<float> referenceTail(reference.samples.end() - kCompared, reference.samples.end());
    EXPECT_GT(mp3test::SnrDb(tail, referenceTail), 80.0);
    // Up to four frames around the garbage may be lost.
    EXPECT_GE(feed.pcm.size(), reference.samples.size() - 4 * kFrameSamples);

    // A stream cut inside a frame: the frames before the cut, and no more.
    const std::vector<uint8_t> truncated(mp3.begin(), mp3.begin() + static_cast<long>(frames[30] + 100));
    CMp3Decompressor cut(AudioTagHeader{0x2F});
    const Feed cutFeed = FeedMessages(cut, SplitAt(truncated, {frames[10]}));
    // The cut falls 100 bytes into frame 30, so frames 0 to 29 are decoded: 30 × 2304 samples; the
    // incomplete frame 30 yields nothing.
    EXPECT_EQ(cutFeed.pcm.size(), 30 * kFrameSamples);
    EXPECT_GT(mp3test::SnrDb(cutFeed.pcm, reference.samples), 80.0);
}

TEST(Mp3Decompressor, FollowsAChangeOfSamplingFrequency)
{
    const std::vector<uint8_t> first = mp3test::EncodeWithLame({44100, 2, "j", "-b 128", false, 0.5});
    const std::vector<uint8_t> second = mp3test::EncodeWithLame({24000, 1, "m", "-b 32", false, 0.5});
    std::vector<uint8_t> joined = first;
    joined.insert(joined.end(), second.begin(), second.end());

    CMp3Decompressor decoder(AudioTagHeader{0x2F});
    auto stream = std::make_shared<CRandomAccessStream>();
    // The whole first file goes in one call, so the format is known after it.
    ASSERT_TRUE(decoder.Decode(first.data(), static_cast<uint32_t>(first.size()), stream));
    uint32_t rate = 0;
    uint32_t channels = 0;
    ASSERT_TRUE(decoder.GetDecodedFormat(rate, channels));
    EXPECT_EQ(rate, 44100u);
    EXPECT_EQ(channels, 2u);
    ASSERT_TRUE(decoder.Decode(second.data(), static_cast<uint32_t>(second.size()), stream));
    ASSERT_TRUE(decoder.GetDecodedFormat(rate, channels));
    EXPECT_EQ(rate, 24000u);
    EXPECT_EQ(channels, 1u);
    // The last frame of the first file is decoded at the loss of synchronisation; the second
    // file's frames follow, all but its last (which waits for a successor that never comes).
    const size_t secondFrames = mp3test::FrameOffsets(second).size();
    // A 24 kHz mono frame has 576 samples; subtracting two frames rather than one leaves a frame
    // of slack, and GE allows for the first file's last frame, which this call also yields.
    EXPECT_GE(Samples(*stream).size(), (secondFrames - 2) * 576);
}

} // namespace
