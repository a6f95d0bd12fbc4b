// The drop rules of the per-client media queues, with lines written as strings of frame
// types ("4" video, "5" key frame, "6" piece of a fragmented frame, "3" audio) and of decoder
// configurations ("C" the AVC one, queued as an ordinary video frame; "K" one queued as a key
// frame; "c" a piece of one; "A" the AAC one).

#include "bridge/MediaFrame.h"
#include "bridge/PacketQueue.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <regex>

using namespace NsBridge;

namespace {

QueuedPacket frame(char type, int64_t timestamp)
{
    const std::map<char, uint8_t> configurations{{'C', kMediaVideo}, {'K', kMediaVideoKeyFrame},
                                                 {'c', kMediaVideoFragment}, {'A', kMediaAudio}};
    const auto configuration = configurations.find(type);
    const uint8_t byte = configuration != configurations.end() ? configuration->second : uint8_t(type - '0');
    QueuedPacket packet(&byte, 1, timestamp);
    packet.decoderConfiguration = configuration != configurations.end();
    return packet;
}

char letter(const QueuedPacket& packet)
{
    if (!packet.decoderConfiguration) {
        return static_cast<char>('0' + packet.FrameType());
    }
    switch (packet.FrameType()) {
    case kMediaVideo: return 'C';
    case kMediaVideoKeyFrame: return 'K';
    case kMediaVideoFragment: return 'c';
    default: return 'A';
    }
}

// Pushes the types in order on one key and returns what stays, oldest first.
std::string pushAll(CPacketQueue& queue, const std::string& types, uint64_t key = 1)
{
    int64_t timestamp = 0;
    for (char type : types) {
        queue.Push(key, frame(type, ++timestamp));
    }
    std::string kept;
    while (auto packet = queue.PopOldest()) {
        kept += letter(*packet);
    }
    return kept;
}

// Pushes the types in order on one key, each stamped with its position (1 for the first), and
// returns the positions of what stays.
std::vector<int64_t> positionsKept(CPacketQueue& queue, const std::string& types)
{
    int64_t position = 0;
    for (char type : types) {
        queue.Push(1, frame(type, ++position));
    }
    std::vector<int64_t> kept;
    while (auto packet = queue.PopOldest()) {
        kept.push_back(packet->timestamp);
    }
    return kept;
}

CPacketQueue configured(uint32_t keyFrames, uint32_t segments, uint32_t audioFrames, uint32_t audioDrops)
{
    CoreSettings settings;
    settings.VideoKeyFrameThreshold = keyFrames;
    settings.VideoSegmentsToDrop = segments;
    settings.AudioFrameThreshold = audioFrames;
    settings.AudioFramesToDrop = audioDrops;
    CPacketQueue queue;
    queue.Configure(settings, "host", "127.0.0.1");
    return queue;
}

TEST(PacketQueueTest, DropRules)
{
    const struct {
        uint32_t keyFrames, segments, audioFrames, audioDrops;
        std::string pushed;
        std::string kept;
    } cases[] = {
        {3, 2, 40, 20, "4544545", "5"},            // the oldest two segments and what precedes them go
        {3, 2, 40, 20, "45445", "45445"},          // below the threshold nothing goes
        {3, 2, 40, 20, "5665665", "5"},            // pieces go with their frame
        {3, 2, 40, 20, "6545", "6545"},            // a piece whose head already left stays
        {1, 2, 40, 20, "445", "5"},                // one segment kept at least
        {1, 2, 40, 20, "44564", "564"},
        {3, 2, 40, 20, std::string(39, '3'), std::string(39, '3')},
        {3, 2, 40, 20, std::string(40, '3'), std::string(19, '3')}, // 21 of 40 go
        {3, 2, 1, 20, "333", ""},                  // drop count lowered to 0: each push removes its frame
        {0, 5, 10, 10, "555", "5"},                // 0 becomes 3, 5 becomes 2
        {3, 2, 10, 10, std::string(10, '3'), std::string(4, '3')}, // 10 and 10 become 10 and 5
    };
    for (const auto& testCase : cases) {
        CPacketQueue queue = configured(testCase.keyFrames, testCase.segments, testCase.audioFrames,
                                        testCase.audioDrops);
        EXPECT_EQ(pushAll(queue, testCase.pushed), testCase.kept) << testCase.pushed;
        EXPECT_EQ(queue.GetQueuedBytes(), 0u);
    }
}

// What a queue with the default thresholds tells of its drops while `use` pushes to it, and as
// it goes: the frames of each kind dropped (in lines of their own and in the counts of lines held
// back), and the number of lines.
struct DropsTold {
    uint64_t video = 0;
    uint64_t audio = 0;
    size_t lines = 0;
};
DropsTold dropsTold(const std::function<void(CPacketQueue&)>& use)
{
    NsTest::ScopedLogCapture log(2);
    {
        CPacketQueue queue = configured(3, 2, 40, 20);
        use(queue);
    }
    DropsTold told;
    for (const char* kind : {"video", "audio"}) {
        const std::regex single("Dropped ([0-9]+) " + std::string(kind) + " frames for host \\(127\\.0\\.0\\.1\\)");
        const std::regex heldBack("Lines of dropped " + std::string(kind) +
                                  " frames held back for host \\(127\\.0\\.0\\.1\\): [0-9]+ lines of ([0-9]+) "
                                  "frames since the last such line");
        for (const auto& record : log->records()) {
            std::smatch match;
            if (std::regex_match(record.message, match, single) || std::regex_match(record.message, match, heldBack)) {
                (kind == std::string("video") ? told.video : told.audio) += std::stoull(match[1]);
            }
        }
    }
    told.lines = log->records().size();
    return told;
}

// A browser whose queue dropped a stream's decoder configuration decodes nothing of that stream.
// The rules keep configurations, count them for nothing and act on the other frames as on a line
// without them.
TEST(PacketQueueTest, DecoderConfigurationsStayAndTheRulesActOnTheOtherFrames)
{
    const std::string audio40(40, '3');
    const struct {
        std::string pushed;
        std::string kept;
        uint64_t videoDropped, audioDropped; // the counts the log tells
    } cases[] = {
        {"C555", "C5", 2, 0},                         // in front of three key frames; it starts no segment
        {"C5445445", "C5", 6, 0},
        {"A" + audio40, "A" + std::string(19, '3'), 0, 21}, // in front of 40 audio frames
        {"54C4545", "C5", 5, 0},                      // between frames that go
        {"3A" + std::string(39, '3'), "A" + std::string(19, '3'), 0, 21},
        {"Ccc5665665", "Ccc5", 2, 0},                 // cut into pieces: every piece stays
        {"C55", "C55", 0, 0},
        {"K55", "K55", 0, 0},                         // not a key frame for the threshold, whatever its type
        {"K555", "K5", 2, 0},                         // and it starts no segment
        {"4544545", "5", 6, 0},                       // no configuration: the rules as ever
        {audio40, std::string(19, '3'), 0, 21},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.pushed);
        const DropsTold told = dropsTold([&](CPacketQueue& queue) {
            EXPECT_EQ(pushAll(queue, testCase.pushed), testCase.kept);
            EXPECT_EQ(queue.GetQueuedBytes(), 0u);
        });
        EXPECT_EQ(told.video, testCase.videoDropped);
        EXPECT_EQ(told.audio, testCase.audioDropped);
        EXPECT_EQ(told.lines, size_t(testCase.videoDropped > 0) + size_t(testCase.audioDropped > 0));
    }
}

// A configuration that a later one replaces before any frame that stays is no longer needed: it
// goes, so that a server repeating its configuration fills no queue with them; it is counted as
// dropped.
TEST(PacketQueueTest, AConfigurationGoesWhenALaterOneReplacesItBeforeAnyFrameThatStays)
{
    // Of A, 20 audio frames, A, 20 audio frames: 21 audio frames go (2 to 21, and 23), and the
    // first configuration, which the second replaces.
    std::vector<int64_t> audioKept{22};
    for (int64_t position = 24; position <= 42; ++position) {
        audioKept.push_back(position);
    }
    const std::string audio20(20, '3');
    const struct {
        std::string pushed;
        std::vector<int64_t> kept; // positions in `pushed`, 1 for the first
        uint64_t videoDropped, audioDropped;
    } cases[] = {
        {"CC", {2}, 1, 0},
        {"AAA", {3}, 0, 2},
        {"C5C", {1, 2, 3}, 0, 0},                 // the first is in use
        {"C544C544C5", {9, 10}, 8, 0},            // the frames each one was for went
        {"A" + audio20 + "A" + audio20, audioKept, 0, 22}, // likewise, in the audio rule's drop
        {"CccCcc", {4, 5, 6}, 1, 0},              // pieces go with their configuration
        {"cC", {1, 2}, 0, 0},                     // a piece whose head already left is in use
        {"cCcc", {1, 2, 3, 4}, 0, 0},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.pushed);
        const DropsTold told = dropsTold([&](CPacketQueue& queue) {
            EXPECT_EQ(positionsKept(queue, testCase.pushed), testCase.kept);
            EXPECT_EQ(queue.GetQueuedBytes(), 0u);
        });
        EXPECT_EQ(told.video, testCase.videoDropped);
        EXPECT_EQ(told.audio, testCase.audioDropped);
    }
}

TEST(PacketQueueTest, NothingIsDroppedWhileDroppingIsOff)
{
    CPacketQueue queue = configured(3, 2, 40, 20);
    queue.SetDropAllowed(false);
    EXPECT_EQ(pushAll(queue, "5555555"), "5555555");
}

TEST(PacketQueueTest, OldestFrontAcrossStreamsWithTheSmallerKeyOnATie)
{
    CPacketQueue queue;
    queue.Push(7, frame('4', 20));
    queue.Push(7, frame('5', 10)); // behind the older-stamped front of its own line
    queue.Push(3, frame('3', 20));
    queue.Push(5, frame('4', 15));
    EXPECT_EQ(queue.Count(), 4);
    EXPECT_EQ(queue.GetQueuedBytes(), 4u);
    std::vector<std::pair<uint8_t, int64_t>> order;
    while (auto packet = queue.PopOldest()) {
        order.emplace_back(packet->FrameType(), packet->timestamp);
    }
    const std::vector<std::pair<uint8_t, int64_t>> expected{{4, 15}, {3, 20}, {4, 20}, {5, 10}};
    EXPECT_EQ(order, expected);
    queue.Push(9, frame('4', 1));
    queue.Clear();
    EXPECT_TRUE(queue.IsEmpty());
    EXPECT_EQ(queue.Count(), 0);
}

// Every stream handler takes a new key; a line must not outlive the frames of its stream, or a
// long session would keep one per stream it ever played and every pop would walk them all.
TEST(PacketQueueTest, ALineGoesWithItsLastFrame)
{
    CPacketQueue queue = configured(3, 2, 1, 0); // an audio frame is dropped as it comes
    for (uint64_t key = 1; key <= 1000; ++key) {
        queue.Push(key, frame('4', int64_t(key)));
        queue.Push(key, frame('4', int64_t(key)));
        ASSERT_TRUE(queue.PopOldest());
        EXPECT_EQ(queue.GetLineCount(), 1u) << key;
        ASSERT_TRUE(queue.PopOldest());
    }
    EXPECT_EQ(queue.GetLineCount(), 0u) << "popped empty";

    queue.Push(1001, frame('3', 1));
    EXPECT_EQ(queue.GetLineCount(), 0u) << "dropped empty in its push";

    queue.Push(1002, frame('4', 2));
    queue.Push(1003, frame('4', 1));
    EXPECT_EQ(queue.GetLineCount(), 2u);
    const auto oldest = queue.PopOldest();
    ASSERT_TRUE(oldest);
    EXPECT_EQ(oldest->timestamp, 1) << "a line made again serves as before";
    queue.Clear();
    EXPECT_EQ(queue.GetLineCount(), 0u) << "cleared";
    EXPECT_TRUE(queue.IsEmpty());
}

} // namespace

// A backlog met at once (a worker that runs again after a stall, a browser far behind) makes the
// queue drop batch after batch: one line tells of the first, one count line of the rest, and
// together they account for every line and frame.
TEST(PacketQueueTest, ARunOfDropsIsLoggedAboutOnceASecondWithItsFramesAndLines)
{
    const struct {
        const char* kind;
        char type;
        size_t pushes; // with 3 key frames, 2 segments, 40 audio frames, 20 to drop
        uint64_t drops;
        uint64_t framesEach;
    } cases[] = {
        {"video", '5', 3 + 2 * 99, 100, 2}, // every second key frame after the third drops two
        {"audio", '3', 40 + 21 * 99, 100, 21},
    };
    for (const auto& testCase : cases) {
        NsTest::ScopedLogCapture log(2);
        const auto start = std::chrono::steady_clock::now();
        {
            CPacketQueue queue = configured(3, 2, 40, 20);
            pushAll(queue, std::string(testCase.pushes, testCase.type));
        } // a queue that goes tells what it still holds back
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);

        const std::regex single("Dropped ([0-9]+) " + std::string(testCase.kind) + " frames for host \\(127\\.0\\.0\\.1\\)");
        const std::regex heldBack("Lines of dropped " + std::string(testCase.kind) +
                                  " frames held back for host \\(127\\.0\\.0\\.1\\): ([0-9]+) lines of ([0-9]+) frames "
                                  "since the last such line");
        uint64_t lines = 0;
        uint64_t frames = 0;
        size_t records = 0;
        for (const auto& record : log->records()) {
            std::smatch match;
            if (std::regex_match(record.message, match, single)) {
                EXPECT_EQ(record.severity, 3);
                lines += 1;
                frames += std::stoull(match[1]);
            } else if (std::regex_match(record.message, match, heldBack)) {
                EXPECT_EQ(record.severity, 3);
                lines += std::stoull(match[1]);
                frames += std::stoull(match[2]);
            } else {
                ADD_FAILURE() << record.message;
            }
            ++records;
        }
        EXPECT_EQ(lines, testCase.drops) << testCase.kind;
        EXPECT_EQ(frames, testCase.drops * testCase.framesEach) << testCase.kind;
        EXPECT_LE(records, 2 * (size_t(seconds.count()) + 1)) << testCase.kind;
    }
}
