// Browser streams and shared objects through the real worker process: the browsers are
// WebSocket clients handed over like the supervisor does it; the RTMP side is Debian's nginx with
// its RTMP module fed by ffmpeg, or the SDK's own shared-object server.

#include "BrowserClient.h"
#include "JsonTesting.h"
#include "RecordingBrowser.h"
#include "ToneAmplitude.h"
#include "WorkerHarness.h"

#include "AmfTesting.h"
#include "InertDoubles.h"
#include "PeerProcess.h"
#include "RtmpdumpPlayer.h"
#include "SharedObjectServer.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

using NsBridgeTest::BrowserClient;
using NsBridgeTest::AmplitudeAt;
using NsBridgeTest::compactJson;
using NsBridgeTest::CountOccurrences;
using NsBridgeTest::Frame;
using NsBridgeTest::frameBytes;
using NsBridgeTest::parseJson;
using NsBridgeTest::reassembled;
using Browser = NsBridgeTest::RecordingBrowser;
using NsBridgeTest::WaitFor;
using NsBridgeTest::WorkerHarness;
using NsTest::NginxRtmpServer;
using NsTest::PeerProcess;
using namespace std::chrono_literals;

namespace {

struct StartedWorker {
    explicit StartedWorker(const std::string& config = "") : harness(config)
    {
        started = harness.Start() && harness.WaitUntilReady();
    }
    WorkerHarness harness;
    bool started = false;
};

// ffmpeg publishing `media` (inputs and encoders) into nginx under `name` at `speed` times real
// time, until the process is stopped.
std::vector<std::string> publishingFfmpeg(const NginxRtmpServer& nginx, const std::string& name,
                                          std::vector<std::string> media, const std::string& speed = "1")
{
    std::vector<std::string> argv{"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-readrate", speed};
    argv.insert(argv.end(), media.begin(), media.end());
    argv.insert(argv.end(), {"-f", "flv", nginx.url() + "/" + name});
    return argv;
}

// nginx, and ffmpeg publishing H.264 and AAC from its test sources into it under `name`, in
// real time, until the test ends.
struct PublishedSource {
    explicit PublishedSource(const std::string& name)
        : ffmpeg(publishingFfmpeg(nginx, name,
                                  {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i",
                                   "sine=frequency=440", "-c:v", "libx264", "-preset", "ultrafast", "-tune",
                                   "zerolatency", "-g", "25", "-keyint_min", "25", "-sc_threshold", "0", "-threads",
                                   "1", "-c:a", "aac"}),
                 folder / "ffmpeg.log")
    {
    }
    bool ready() const { return nginx.ready() && ffmpeg.started(); }

    NginxRtmpServer nginx;
    NsTest::TempDir folder;
    PeerProcess ffmpeg;
};

bool isAacSequenceHeader(const Frame& frame)
{
    return frame.type == 3 && frame.payload.size() >= 2 && uint8_t(frame.payload[0]) == 0xAF && frame.payload[1] == 0;
}

size_t entriesOf(const std::string& folder)
{
    size_t count = 0;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (::readdir(dir) != nullptr) {
            ++count;
        }
        ::closedir(dir);
    }
    return count;
}

} // namespace

TEST(BrowserStreamsWithNginx, PlayFramesPiecesReceiveAudioStopAndPlayAgain)
{
    PublishedSource source("test");
    ASSERT_TRUE(source.ready()) << source.nginx.errorLog();
    const NginxRtmpServer& nginx = source.nginx;
    constexpr uint32_t kPieceSize = 300;
    StartedWorker worker("[Performance]\nMaxVideoPacketSize=" + std::to_string(kPieceSize) + "\n");
    ASSERT_TRUE(worker.started);

    Browser plain(worker.harness);
    Browser pieces(worker.harness, true);
    pieces.send(R"({"type":"WSFunc","method":"fragmentVideoPacket","value":true})");
    for (Browser* browser : {&plain, &pieces}) {
        browser->connect(nginx.url());
        browser->createStream("s1");
        const size_t from = browser->texts.size();
        browser->nsFunc("s1", "play", R"("streamName":"test")");
        ASSERT_TRUE(browser->waitForMethod("NsSync", "onStatus", "NetStream.Play.Start", from)) << nginx.errorLog();
    }

    // Plain frames: the stream's id, FLV bodies, a key frame first, rising time stamps, AAC with
    // its configuration.
    ASSERT_TRUE(plain.readUntil([&] { return plain.count(4) >= 40 && plain.count(3) >= 40; }));
    uint32_t lastVideo = 0;
    uint32_t lastAudio = 0;
    bool firstVideo = true;
    for (const Frame& frame : plain.frames) {
        EXPECT_EQ(frame.streamId, "s1");
        ASSERT_FALSE(frame.payload.empty());
        if (frame.type == 4) {
            const uint8_t head = uint8_t(frame.payload[0]);
            EXPECT_TRUE(head == 0x17 || head == 0x27) << int(head);
            if (firstVideo) {
                EXPECT_EQ(head, 0x17);
                firstVideo = false;
            }
            EXPECT_GE(frame.timestamp, lastVideo);
            lastVideo = frame.timestamp;
        } else {
            ASSERT_EQ(frame.type, 3);
            EXPECT_EQ(uint8_t(frame.payload[0]), 0xAF);
            EXPECT_GE(frame.timestamp, lastAudio);
            lastAudio = frame.timestamp;
        }
    }
    EXPECT_GT(lastVideo, 0u);
    EXPECT_TRUE(std::any_of(plain.frames.begin(), plain.frames.end(), isAacSequenceHeader));

    // Pieces of at most the configured size, counting down, making whole FLV video bodies.
    ASSERT_TRUE(pieces.readUntil([&] { return pieces.count(4) >= 200; }));
    while (!pieces.frames.empty() && pieces.frames.back().type == 4 && pieces.frames.back().piecesLeft != 0) {
        pieces.frames.pop_back(); // an unfinished last frame
    }
    const auto bodies = reassembled(pieces.frames, kPieceSize);
    ASSERT_GE(bodies.size(), 5u);
    EXPECT_EQ(uint8_t(bodies.front()[0]), 0x17);
    EXPECT_TRUE(std::any_of(bodies.begin(), bodies.end(), [](const std::string& b) { return b.size() > kPieceSize; }));
    for (const auto& body : bodies) {
        EXPECT_TRUE(uint8_t(body[0]) == 0x17 || uint8_t(body[0]) == 0x27);
    }
    // A line for every piece of every frame is detail for whoever asks for it, not an info line
    // that would fill the log folder.
    ASSERT_TRUE(worker.harness.WaitForLog("Video SubPacket Details")) << worker.harness.ReadLog();
    std::istringstream log(worker.harness.ReadLog());
    for (std::string line; std::getline(log, line);) {
        if (line.find("Video SubPacket Details") != std::string::npos) {
            EXPECT_NE(line.find(" (debug) : "), std::string::npos) << line;
        }
    }

    // The stream's counters.
    size_t from = plain.texts.size();
    plain.nsFunc("s1", "info");
    const auto info = plain.waitForMethod("NSFunc", "info", "", from);
    ASSERT_TRUE(info);
    EXPECT_EQ((*info)["streamName"].asString(), "test");
    EXPECT_GT((*info)["rtmpDown"].asUInt64(), 10000u);
    EXPECT_GT((*info)["wsUp"].asUInt64(), 10000u);
    EXPECT_GT((*info)["wsDown"].asUInt64(), 0u);
    EXPECT_EQ((*info)["rtmpUp"].asUInt64(), 0u);

    // No audio once the server has the request: what was under way may still come.
    plain.nsFunc("s1", "receiveAudio", R"("action":false)");
    size_t mark = plain.frames.size();
    ASSERT_TRUE(plain.readUntil([&] { return plain.count(4, mark) >= 25; }));
    mark = plain.frames.size();
    ASSERT_TRUE(plain.readUntil([&] { return plain.count(4, mark) >= 50; }));
    EXPECT_EQ(plain.count(3, mark), 0u);

    // Stop, then play again: key frame first once more.
    plain.nsFunc("s1", "stop");
    from = plain.texts.size();
    plain.nsFunc("s1", "play", R"("streamName":"test")");
    ASSERT_TRUE(plain.waitForMethod("NsSync", "onStatus", "NetStream.Play.Start", from));
    mark = plain.frames.size();
    ASSERT_TRUE(plain.readUntil([&] { return plain.count(4, mark) >= 30; }));
    // Frames of the first play may still have been on their way; the new play starts again with
    // the decoder configuration (a key frame, AVC packet type 0).
    const auto restart = std::find_if(plain.frames.begin() + long(mark), plain.frames.end(), [&](const Frame& f) {
        return f.type == 4 && f.payload.size() > 1 && uint8_t(f.payload[0]) == 0x17 && f.payload[1] == 0;
    });
    EXPECT_NE(restart, plain.frames.end());

    // An unknown request and an unknown stream.
    from = plain.texts.size();
    plain.nsFunc("s1", "setBufSize", R"("audioFrameCount":3)");
    auto answer = plain.waitForMethod("NsSync", "onError", "", from);
    ASSERT_TRUE(answer);
    EXPECT_EQ(compactJson(*answer),
              R"({"method":"onError","name":"s1","status":{"code":"Method not found","method":"setBufSize"},"type":"NsSync"})");
    from = plain.texts.size();
    plain.nsFunc("s9", "play", R"("streamName":"test")");
    answer = plain.waitForMethod("NCSink", "onError", "", from);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["description"].asString(), "Net Stream not found");
}

TEST(BrowserStreamsWithNginx, PublishedFramesReachTheServer)
{
    PublishedSource source("source");
    ASSERT_TRUE(source.ready()) << source.nginx.errorLog();
    const NginxRtmpServer& nginx = source.nginx;
    const NsTest::TempDir& logs = source.folder;
    StartedWorker worker;
    ASSERT_TRUE(worker.started);

    // Capture about three seconds of frames as a browser receives them.
    Browser player(worker.harness);
    player.connect(nginx.url());
    player.createStream("in");
    player.nsFunc("in", "play", R"("streamName":"source")");
    ASSERT_TRUE(player.readUntil([&] {
        return !player.frames.empty() && player.frames.back().timestamp > player.frames.front().timestamp + 3000;
    }));

    // Send them back under a new name while ffprobe watches that name.
    PeerProcess probe({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                       nginx.url() + "/back"},
                      logs / "ffprobe.txt");
    Browser publisher(worker.harness);
    publisher.connect(nginx.url());
    publisher.createStream("out");
    ASSERT_TRUE(publisher.publish("out", "back")) << nginx.errorLog();
    // Paced by the frames' own time stamps, as a browser would send them. The first frame that
    // came need not have the lowest time stamp: audio and video arrive interleaved, each a
    // little ahead of the other now and then.
    const auto earlier = [](const Frame& a, const Frame& b) { return a.timestamp < b.timestamp; };
    const uint32_t base = std::min_element(player.frames.begin(), player.frames.end(), earlier)->timestamp;
    const auto start = std::chrono::steady_clock::now();
    int exitCode = -1;
    for (int round = 0; round < 4 && exitCode != 0; ++round) {
        for (const Frame& frame : player.frames) {
            const uint32_t at = frame.timestamp - base + uint32_t(round) * 4000;
            std::this_thread::sleep_until(start + std::chrono::milliseconds(at));
            publisher.client.SendBinary(frameBytes(frame.type, at, "out", frame.payload));
        }
        exitCode = probe.wait(1ms);
    }
    if (exitCode != 0) {
        exitCode = probe.wait(10s);
    }
    ASSERT_EQ(exitCode, 0) << nginx.errorLog();
    std::ifstream result(logs / "ffprobe.txt");
    const std::string codecs(std::istreambuf_iterator<char>(result), {});
    EXPECT_NE(codecs.find("h264"), std::string::npos) << codecs;
    EXPECT_NE(codecs.find("aac"), std::string::npos) << codecs;
}

// Equal frames at a steady step, as constant-size audio (Nellymoser, Speex) is: nginx's players
// get each frame's own timestamp, not the first one over and over.
TEST(BrowserStreamsWithNginx, FramesOfOneSizeAndStepReachNginxsPlayersWithTheirTimestamps)
{
    NginxRtmpServer nginx(NginxRtmpServer::Options::withDirectives("publish_notify on;"));
    ASSERT_TRUE(nginx.ready()) << nginx.errorLog();
    NsTest::TempDir folder;
    StartedWorker worker;
    ASSERT_TRUE(worker.started);
    Browser publisher(worker.harness);
    publisher.connect(nginx.url());
    publisher.createStream("out");
    ASSERT_TRUE(publisher.publish("out", "steady")) << nginx.errorLog();
    NsTest::RtmpdumpPlayer player(nginx, folder, "steady");
    ASSERT_TRUE(player.waitUntilPlaying()) << nginx.errorLog();

    std::vector<unsigned> sent;
    for (uint32_t timestamp = 40; timestamp <= 1600; timestamp += 40) {
        publisher.client.SendBinary(frameBytes(3, timestamp, "out", "\x62" + std::string(64, 'n')));
        sent.push_back(timestamp);
        std::this_thread::sleep_for(2ms); // nginx drops what its players' queues cannot take at once
    }
    // The worker has handed every frame to its RTMP connection once it answers what came after
    // them; the stream's end, which must not overtake them on the wire, goes a little later.
    ASSERT_TRUE(publisher.info());
    std::this_thread::sleep_for(500ms);
    // The stream ends for its players once the browser has let go of it; rtmpdump ends then.
    publisher.send(R"({"type":"NCFunc","method":"destroyNetStream","nsId":"out"})");
    const auto played = player.mediaOnceEnded();
    ASSERT_TRUE(played) << player.log() << nginx.errorLog();
    EXPECT_EQ(NsTest::timestampsOf(*played, 8), sent);
}

TEST(BrowserStreamsWithNginx, ABrowserThatLeavesWhilePlayingReleasesItsConnectionAndStream)
{
    PublishedSource source("test");
    ASSERT_TRUE(source.ready()) << source.nginx.errorLog();
    const NginxRtmpServer& nginx = source.nginx;
    StartedWorker worker("[Logging]\nlogLevel=0\nlogFlushInterval=1\n");
    ASSERT_TRUE(worker.started);
    const std::string proc = "/proc/" + std::to_string(worker.harness.GetPid());
    // First browsers settle what the worker makes once (pools, each WebSocket loop's resolver
    // thread): browsers go to the loops in turn, and there are at most four loops.
    constexpr int kMostWebSocketLoops = 4;
    for (int settling = 0; settling < kMostWebSocketLoops; ++settling) {
        Browser browser(worker.harness);
        browser.connect(nginx.url());
        browser.createStream("s");
        browser.nsFunc("s", "play", R"("streamName":"test")");
        ASSERT_TRUE(browser.readUntil([&] { return browser.count(4) >= 10; }));
    }
    const auto departures = [&] {
        const std::string log = worker.harness.ReadLog();
        int count = 0;
        for (size_t at = log.find("disconnectClient Disconnecting"); at != std::string::npos;
             at = log.find("disconnectClient Disconnecting", at + 1)) {
            ++count;
        }
        return count;
    };
    ASSERT_TRUE(WaitFor([&] { return departures() >= kMostWebSocketLoops; }, 15s));
    size_t threads = 0;
    size_t descriptors = 0;
    ASSERT_TRUE(WaitFor(
        [&] {
            threads = entriesOf(proc + "/task");
            descriptors = entriesOf(proc + "/fd");
            return threads > 0;
        },
        5s));
    for (int round = 0; round < 3; ++round) {
        Browser browser(worker.harness);
        browser.connect(nginx.url());
        browser.createStream("s");
        browser.nsFunc("s", "play", R"("streamName":"test")");
        ASSERT_TRUE(browser.readUntil([&] { return browser.count(4) >= 10; }));
        // The RTMP connection runs on the shared I/O loops; its socket shows that it is open.
        EXPECT_GT(entriesOf(proc + "/fd"), descriptors);
    }
    EXPECT_TRUE(WaitFor([&] { return entriesOf(proc + "/task") <= threads && entriesOf(proc + "/fd") <= descriptors; },
                        15s))
        << entriesOf(proc + "/task") << " threads, " << entriesOf(proc + "/fd") << " descriptors";
}

// A player far behind its stream (it stops reading, as does a worker that runs again after a
// stall and meets the backlog piled up meanwhile) makes its queues drop batch after batch. The
// log tells of the first drop of each kind and counts the rest, lines and frames, in about one
// line a second.
TEST(BrowserStreamsWithNginx, APlayerFarBehindHasItsDropsLoggedAboutOnceASecondWithTheirCounts)
{
    NginxRtmpServer nginx;
    ASSERT_TRUE(nginx.ready()) << nginx.errorLog();
    StartedWorker worker;
    ASSERT_TRUE(worker.started);
    std::optional<Browser> player(std::in_place, worker.harness);
    const int smallBuffer = 4096;
    ASSERT_EQ(::setsockopt(player->client.NativeHandle(), SOL_SOCKET, SO_RCVBUF, &smallBuffer, sizeof smallBuffer), 0);
    Browser publisher(worker.harness);
    for (Browser* browser : {&*player, &publisher}) {
        browser->connect(nginx.url());
        browser->createStream("s");
    }
    size_t from = publisher.texts.size();
    publisher.nsFunc("s", "publish", R"("streamName":"behind")");
    ASSERT_TRUE(publisher.waitForMethod("NsSync", "onStatus", "NetStream.Publish.Start", from)) << nginx.errorLog();
    from = player->texts.size();
    player->nsFunc("s", "play", R"("streamName":"behind")");
    ASSERT_TRUE(player->waitForMethod("NsSync", "onStatus", "NetStream.Play.Start", from)) << nginx.errorLog();

    // Video far beyond what the sockets between the worker and the player hold, which reads no
    // more (64 KB frames, a key frame every tenth), until its queue drops; then audio, which the
    // connections send ahead of video, in a burst.
    const auto start = std::chrono::steady_clock::now();
    const std::string video(64000, 'v');
    uint32_t timestamp = 0;
    for (int i = 0; i < 400; ++i, timestamp += 40) {
        publisher.client.SendBinary(frameBytes(4, timestamp, "s", (i % 10 == 0 ? "\x17\x01" : "\x27\x01") + video));
        if (i % 50 == 49 && worker.harness.ReadLog().find("video frames for") != std::string::npos) {
            break;
        }
    }
    ASSERT_TRUE(worker.harness.WaitForLog("video frames for")) << worker.harness.ReadLog();
    for (int i = 0; i < 1000; ++i, timestamp += 20) {
        publisher.client.SendBinary(frameBytes(3, timestamp, "s", "\x2f" + std::string(100, 'a')));
    }
    ASSERT_TRUE(worker.harness.WaitForLog("audio frames held back for")) << worker.harness.ReadLog();
    // The player leaves; its queues tell what they still hold back as they go.
    player.reset();
    ASSERT_TRUE(worker.harness.WaitForLog("disconnectClient Disconnecting"));
    worker.harness.Terminate();
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();

    const std::string log = worker.harness.ReadLog();
    for (const std::string kind : {"audio", "video"}) {
        SCOPED_TRACE(kind);
        const std::regex single("Dropped [0-9]+ " + kind + " frames for ");
        const std::regex heldBack("Lines of dropped " + kind +
                                  " frames held back for [^:]*: [0-9]+ lines of [0-9]+ frames since the last such line");
        const auto lines = std::distance(std::sregex_iterator(log.begin(), log.end(), single), std::sregex_iterator());
        const auto countLines =
            std::distance(std::sregex_iterator(log.begin(), log.end(), heldBack), std::sregex_iterator());
        EXPECT_GE(lines, 1) << log;
        EXPECT_LE(lines + countLines, 2 * (seconds + 1)) << log;
    }
}

TEST(BrowserStreamsWithNginx, PlayersThatLeaveAHealthyServerLeaveNoErrorInTheLog)
{
    PublishedSource source("test");
    ASSERT_TRUE(source.ready()) << source.nginx.errorLog();
    StartedWorker worker;
    ASSERT_TRUE(worker.started);
    // However a browser leaves, its RTMP connection and stream close as they should: nothing
    // the worker writes about it is an error.
    enum class Leaving { CloseFrame, SocketShutdown, CloseCallFirst };
    const std::vector<Leaving> players{Leaving::CloseFrame, Leaving::SocketShutdown, Leaving::CloseCallFirst,
                                       Leaving::CloseFrame, Leaving::SocketShutdown};
    for (const Leaving leaving : players) {
        Browser browser(worker.harness);
        browser.connect(source.nginx.url());
        browser.createStream("s");
        browser.nsFunc("s", "play", R"("streamName":"test")");
        ASSERT_TRUE(browser.readUntil([&] { return browser.count(4) >= 10; }));
        switch (leaving) {
        case Leaving::CloseFrame: browser.client.Close(); break;
        case Leaving::SocketShutdown: ::shutdown(browser.client.NativeHandle(), SHUT_WR); break;
        case Leaving::CloseCallFirst: browser.send(R"({"type":"NCFunc","method":"close"})"); break;
        }
    }
    ASSERT_TRUE(WaitFor(
        [&] {
            return CountOccurrences(worker.harness.ReadLog(), "disconnectClient Disconnecting") == players.size();
        },
        30s));
    // The worker that ends has let go of every connection and written what it held back.
    ASSERT_EQ(worker.harness.Terminate(), 0);
    const std::string log = worker.harness.ReadLog();
    EXPECT_EQ(CountOccurrences(log, "Closing RTMP Connection to"), players.size()) << log;
    EXPECT_EQ(CountOccurrences(log, " (error) : "), 0u) << log;
    EXPECT_EQ(CountOccurrences(log, "lines held back"), 0u) << log;
}

namespace {

// The warning and error lines of a worker's log but those a publisher's ordinary actions write:
// the worker's one warning at its start (it runs without an RTMP access filter) and nginx's answer
// to a stream's deletion, which comes on a stream the worker has let go (with the line that counts
// those held back when several streams go within a second).
std::vector<std::string> warningsAndErrors(const std::string& log)
{
    static const std::regex expected("RtmpFilterString is empty|Message sink not found|"
                                     "SDK lines held back: [0-9]+ from RtmpInterpreter\\.cpp");
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        const bool warningOrError =
            line.find(" (warning) : ") != std::string::npos || line.find(" (error) : ") != std::string::npos;
        if (warningOrError && !std::regex_search(line, expected)) {
            lines.push_back(line);
        }
    }
    return lines;
}

} // namespace

// A page's media runs on for a moment after it closes its connection, and a page destroys the
// stream it publishes: ordinary actions, which write no warning or error. The frames after the
// close are dropped quietly; the one error line per destroyed stream is nginx's answer to its
// deleteStream, on a stream the worker has let go.
TEST(BrowserStreamsWithNginx, PublishersThatCloseTheirConnectionOrDestroyTheirStreamWriteNoWarningOrError)
{
    NginxRtmpServer nginx;
    ASSERT_TRUE(nginx.ready()) << nginx.errorLog();
    struct Case {
        const char* name;
        int framesBefore;
        const char* action;
        int framesAfter;
    };
    const std::vector<Case> cases = {
        {"frames after the close", 20, R"({"type":"NCFunc","method":"close"})", 25},
        {"a destroyed stream", 120, R"({"type":"NCFunc","method":"destroyNetStream","nsId":"out"})", 0},
    };
    constexpr int kPublishers = 5;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        StartedWorker worker;
        ASSERT_TRUE(worker.started);
        std::vector<std::unique_ptr<Browser>> publishers;
        for (int i = 0; i < kPublishers; ++i) {
            auto publisher = std::make_unique<Browser>(worker.harness);
            publisher->connect(nginx.url());
            publisher->createStream("out");
            ASSERT_TRUE(publisher->publish("out", "p" + std::to_string(i))) << nginx.errorLog();
            publishers.push_back(std::move(publisher));
        }
        uint32_t timestamp = 0;
        const auto sendFrames = [&](int count) {
            for (int frame = 0; frame < count; ++frame, timestamp += 40) {
                for (auto& publisher : publishers) {
                    publisher->client.SendBinary(frameBytes(3, timestamp, "out", "\x62" + std::string(64, 'n')));
                }
                std::this_thread::sleep_for(1ms);
            }
        };
        sendFrames(test.framesBefore);
        for (auto& publisher : publishers) {
            ASSERT_TRUE(publisher->info()); // every frame is on its way to nginx
            publisher->send(test.action);
        }
        sendFrames(test.framesAfter);
        for (auto& publisher : publishers) {
            ASSERT_TRUE(publisher->info()); // the worker is done with all of it
        }
        std::this_thread::sleep_for(300ms); // nginx's answers to the streams' deletion
        publishers.clear();
        ASSERT_EQ(worker.harness.Terminate(), 0);
        const std::string log = worker.harness.ReadLog();
        EXPECT_EQ(warningsAndErrors(log), std::vector<std::string>{}) << log;
    }
}

namespace {

// The premixed frames' Opus packets (after the audio header byte) decoded by libopus at 48 kHz.
std::vector<int16_t> decodeOpus(const std::vector<Frame>& frames)
{
    int error = 0;
    const std::unique_ptr<OpusDecoder, void (*)(OpusDecoder*)> decoder(opus_decoder_create(48000, 1, &error),
                                                                       &opus_decoder_destroy);
    EXPECT_EQ(error, OPUS_OK);
    std::vector<int16_t> pcm;
    std::vector<int16_t> packet(5760);
    for (const Frame& frame : frames) {
        EXPECT_EQ(uint8_t(frame.payload.at(0)), 0xC2);
        const int count = opus_decode(decoder.get(), reinterpret_cast<const unsigned char*>(frame.payload.data()) + 1,
                                      opus_int32(frame.payload.size() - 1), packet.data(), 5760, 0);
        EXPECT_EQ(count, 1920) << "one 40 ms packet per frame";
        pcm.insert(pcm.end(), packet.begin(), packet.begin() + std::max(count, 0));
    }
    return pcm;
}

} // namespace

// A browser that asked for premixed Opus before connecting plays a stream whose audio our
// decoders turn to PCM (Nellymoser, Speex; one browser each, at once) and gets the mix in its
// place. (nginx gives every stream of a connection the same id: one stream per browser.)
TEST(BrowserStreamsWithNginx, APremixingBrowserReceivesAnOpusMixInPlaceOfTheStreamsAudio)
{
    NginxRtmpServer nginx;
    ASSERT_TRUE(nginx.ready()) << nginx.errorLog();
    NsTest::TempDir logs;
    struct Source {
        std::string name;
        double frequency;
        // The most left at other frequencies: Speex's own distortion of a pure tone (lines at
        // multiples of its 50 Hz frame rate) is in ffmpeg's decoding too.
        double elsewhere;
        std::vector<std::string> media;
    };
    const std::vector<Source> sources{
        {"nelly", 440, 200,
         {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=22050", "-ac", "1", "-c:a", "nellymoser"}},
        {"speex", 1000, 1000,
         {"-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=16000", "-ac", "1", "-c:a", "libspeex"}},
    };
    std::vector<std::unique_ptr<PeerProcess>> publishers;
    for (const Source& source : sources) {
        publishers.push_back(std::make_unique<PeerProcess>(publishingFfmpeg(nginx, source.name, source.media),
                                                           logs / (source.name + ".log")));
        ASSERT_TRUE(publishers.back()->started());
    }
    StartedWorker worker;
    ASSERT_TRUE(worker.started);

    std::vector<std::unique_ptr<Browser>> browsers;
    for (const Source& source : sources) {
        browsers.push_back(std::make_unique<Browser>(worker.harness));
        Browser& browser = *browsers.back();
        browser.send(R"({"type":"WSFunc","method":"WantPremixedAudio","value":true,"PremixCodec":"Opus"})");
        const auto premix = browser.waitForMethod("WSFunc", "WantPremixedAudio");
        ASSERT_TRUE(premix);
        EXPECT_EQ((*premix)["status"].asString(), "Success");
        EXPECT_EQ((*premix)["PremixCodec"].asString(), "Opus");
        browser.connect(nginx.url());
        browser.createStream(source.name);
        const size_t from = browser.texts.size();
        browser.nsFunc(source.name, "play", R"("streamName":")" + source.name + "\"");
        ASSERT_TRUE(browser.waitForMethod("NsSync", "onStatus", "NetStream.Play.Start", from)) << nginx.errorLog();
    }

    // Each browser read on its own thread: a second to settle (the leading silence, the first
    // tags), then three seconds measured against the wall clock.
    struct Reading {
        size_t mark = 0;
        double wallSeconds = 0;
        bool complete = false;
    };
    std::vector<Reading> readings(sources.size());
    std::vector<std::thread> readers;
    for (size_t i = 0; i < sources.size(); ++i) {
        readers.emplace_back([&browser = *browsers[i], &reading = readings[i]] {
            if (!browser.readUntil([&] { return browser.frames.size() >= 25; })) {
                return;
            }
            reading.mark = browser.frames.size();
            const auto start = std::chrono::steady_clock::now();
            reading.complete = browser.readUntil([&] { return browser.frames.size() >= reading.mark + 75; });
            reading.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        });
    }
    for (auto& reader : readers) {
        reader.join();
    }
    for (size_t i = 0; i < sources.size(); ++i) {
        SCOPED_TRACE(sources[i].name);
        Browser& browser = *browsers[i];
        ASSERT_TRUE(readings[i].complete);
        const size_t mark = readings[i].mark;
        const double wallSeconds = readings[i].wallSeconds;

        // Only the mix, about one frame per 40 ms of mixing time, none of the stream's own audio.
        for (size_t f = 0; f < browser.frames.size(); ++f) {
            const Frame& frame = browser.frames[f];
            ASSERT_EQ(frame.type, 3);
            ASSERT_EQ(frame.streamId, "allMixed");
            if (f > 0) {
                EXPECT_GE(frame.timestamp, browser.frames[f - 1].timestamp);
            }
        }
        const double spacing = double(browser.frames.back().timestamp - browser.frames.front().timestamp) /
                               double(browser.frames.size() - 1);
        EXPECT_NEAR(spacing, 40, 2);
        const auto pcm = decodeOpus(std::vector<Frame>(browser.frames.begin() + long(mark), browser.frames.end()));
        const double seconds = double(pcm.size()) / 48000;
        EXPECT_NEAR(seconds, wallSeconds, 0.15 * wallSeconds) << "audio made against the wall time";
        // The tone near ffmpeg's sine amplitude (4096, less what the codecs lose); nothing of the
        // other browser's stream, little elsewhere.
        EXPECT_GT(AmplitudeAt(pcm, sources[i].frequency, 48000), 3000);
        for (const double other : {sources[1 - i].frequency, 700.0}) {
            EXPECT_LT(AmplitudeAt(pcm, other, 48000), sources[i].elsewhere) << other;
        }
    }
}

namespace {

// The most audio the worker's buffer reports ("has <ms>ms of data") show for the stream `nsId`;
// -1 before the first report.
int64_t mostBufferedMs(const std::string& log, const std::string& nsId)
{
    const std::string head = " StreamID = \"" + nsId + "\" playing \"";
    int64_t most = -1;
    for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
        static const std::regex rest("[^\"\n]*\" has ([0-9]+)ms of data");
        std::smatch found;
        const auto line = log.begin() + long(at + head.size());
        if (std::regex_search(line, std::find(line, log.end(), '\n'), found, rest,
                              std::regex_constants::match_continuous)) {
            most = std::max<int64_t>(most, std::stoll(found[1]));
        }
    }
    return most;
}

} // namespace

// A stream that arrives faster than real time piles up in the mixer: cut to its newest 500 ms,
// unless the browser's connect asked for "Recording", which keeps up to 30 s.
TEST(BrowserStreamsWithNginx, ARecordingConnectKeepsMoreThanHalfASecondOfAStreamForTheMix)
{
    NginxRtmpServer nginx;
    ASSERT_TRUE(nginx.ready()) << nginx.errorLog();
    NsTest::TempDir logs;
    PeerProcess publisher(publishingFfmpeg(nginx, "fast",
                                           {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=22050", "-ac", "1",
                                            "-c:a", "nellymoser"},
                                           "4"),
                          logs / "ffmpeg.log");
    ASSERT_TRUE(publisher.started());
    StartedWorker worker;
    ASSERT_TRUE(worker.started);

    std::vector<std::unique_ptr<Browser>> browsers;
    for (const bool recording : {true, false}) {
        browsers.push_back(std::make_unique<Browser>(worker.harness));
        Browser& browser = *browsers.back();
        browser.send(R"({"type":"WSFunc","method":"WantPremixedAudio","value":true})");
        ASSERT_TRUE(browser.waitForMethod("WSFunc", "WantPremixedAudio"));
        browser.send(R"({"type":"NCFunc","method":"connect","url":")" + nginx.url() + R"(","params":{"Recording":)" +
                     (recording ? "true" : "false") + "}}");
        ASSERT_TRUE(browser.waitForMethod("NCSink", "onStatus", "NetConnection.Connect.Success"));
        const std::string nsId = recording ? "recorded" : "cut";
        browser.createStream(nsId);
        const size_t from = browser.texts.size();
        browser.nsFunc(nsId, "play", R"("streamName":"fast")");
        ASSERT_TRUE(browser.waitForMethod("NsSync", "onStatus", "NetStream.Play.Start", from)) << nginx.errorLog();
    }

    EXPECT_TRUE(WaitFor([&] { return mostBufferedMs(worker.harness.ReadLog(), "recorded") > 1000; }, 60s))
        << mostBufferedMs(worker.harness.ReadLog(), "recorded") << " ms at most";
    EXPECT_TRUE(worker.harness.WaitForLog("streamID cut dropping ", 30s));
    const std::string log = worker.harness.ReadLog();
    EXPECT_GE(mostBufferedMs(log, "cut"), 0) << "reported";
    EXPECT_LE(mostBufferedMs(log, "cut"), 500);
    EXPECT_EQ(log.find("streamID recorded dropping "), std::string::npos);
}

// The mixer's buffer report names each played stream by the browser's nsId: an nsId holding a
// line break and the start of a log record stays inside the report's line.
TEST(BrowserStreamsWithNginx, AnNsIdCannotForgeALineInTheMixersBufferReport)
{
    NginxRtmpServer nginx;
    ASSERT_TRUE(nginx.ready()) << nginx.errorLog();
    NsTest::TempDir logs;
    PeerProcess publisher(publishingFfmpeg(nginx, "tone",
                                           {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=22050", "-ac", "1",
                                            "-c:a", "nellymoser"}),
                          logs / "ffmpeg.log");
    ASSERT_TRUE(publisher.started());
    StartedWorker worker; // logs at trace level, the report among it
    ASSERT_TRUE(worker.started);

    const std::string forgedStart = "[2020-01-01 00:00:00.000000] [0x1] (error) : ";
    const std::string nsIdJson = "forge\\n" + forgedStart + "forged by a browser";
    Browser browser(worker.harness);
    browser.send(R"({"type":"WSFunc","method":"WantPremixedAudio","value":true})");
    ASSERT_TRUE(browser.waitForMethod("WSFunc", "WantPremixedAudio"));
    browser.connect(nginx.url());
    browser.send(R"({"type":"NCFunc","method":"createNetStream","nsId":")" + nsIdJson + "\"}");
    ASSERT_TRUE(browser.waitForMethod("NsSync", "onStatus"));
    const size_t from = browser.texts.size();
    browser.send(R"({"type":"NSFunc","method":"play","streamName":"tone","nsId":")" + nsIdJson + "\"}");
    ASSERT_TRUE(browser.waitForMethod("NsSync", "onStatus", "NetStream.Play.Start", from)) << nginx.errorLog();

    const auto forgedLine = [&](const std::string& log) {
        return log.find("\n" + forgedStart) != std::string::npos || log.find("\r" + forgedStart) != std::string::npos;
    };
    const std::string reported = " StreamID = \"forge\\n" + forgedStart + "forged by a browser\" playing \"tone\" has ";
    EXPECT_TRUE(WaitFor(
        [&] {
            const std::string log = worker.harness.ReadLog();
            return log.find(reported) != std::string::npos || forgedLine(log);
        },
        30s));
    EXPECT_FALSE(forgedLine(worker.harness.ReadLog())) << "a line of the log starts with the browser's text";
}

TEST(BrowserStreamsInChromium, APagePlaysAStreamAndItsFramesParse)
{
    PublishedSource source("test");
    ASSERT_TRUE(source.ready()) << source.nginx.errorLog();
    const NginxRtmpServer& nginx = source.nginx;
    const NsTest::TempDir& folder = source.folder;
    StartedWorker worker("[Logging]\nlogLevel=2\nlogFlushInterval=1\n");
    ASSERT_TRUE(worker.started);

    // The page plays the stream, checks every frame's head and the FLV tag header behind it
    // with DataView, and sends its verdict as a message type of its own, which the worker logs.
    std::ofstream page(folder / "page.html");
    page << R"(<!DOCTYPE html><html><body><script>
const ws = new WebSocket('ws://127.0.0.1:)" << worker.harness.GetBrowserPort() << R"(/');
ws.binaryType = 'arraybuffer';
let video = 0, audio = 0, done = false, played = false; const bad = [];
ws.onopen = () => ws.send(JSON.stringify({type: 'NCFunc', method: 'connect', url: ')" << nginx.url() << R"('}));
ws.onmessage = (event) => {
  if (typeof event.data === 'string') {
    const m = JSON.parse(event.data);
    if (m.type === 'NCSink' && m.status && m.status.code === 'NetConnection.Connect.Success') {
      ws.send(JSON.stringify({type: 'NCFunc', method: 'createNetStream', nsId: 'web'}));
    } else if (m.type === 'NsSync' && m.method === 'onStatus' && !played) {
      played = true; // the stream exists: it can play
      ws.send(JSON.stringify({type: 'NSFunc', method: 'play', nsId: 'web', streamName: 'test'}));
    }
    return;
  }
  const view = new DataView(event.data);
  const type = view.getUint8(0), nameLength = view.getUint32(5);
  const name = new TextDecoder().decode(new Uint8Array(event.data, 9, nameLength));
  const tag = view.getUint8(9 + nameLength);
  if (name !== 'web') bad.push('name');
  if (type === 4) {
    const frameType = tag >> 4, codec = tag & 15, packetType = view.getUint8(10 + nameLength);
    if (codec !== 7 || (frameType !== 1 && frameType !== 2) || packetType > 2) bad.push('video' + tag);
    video++;
  } else if (type === 3) {
    if ((tag >> 4) !== 10 || (tag & 15) !== 15) bad.push('audio' + tag);
    audio++;
  } else {
    bad.push('type' + type);
  }
  if (video >= 20 && audio >= 20 && !done) {
    done = true;
    ws.send(JSON.stringify({type: 'PageVerdict-' + (bad.length ? bad.slice(0, 3).join('_') : 'ok')}));
  }
};
</script></body></html>)";
    page.close();
    NsTest::TempDir profile;
    PeerProcess chromium({"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                          "--no-first-run", "--disable-background-networking", "--disable-component-update",
                          "--disable-sync", "--user-data-dir=" + profile.path(), "file://" + (folder / "page.html")},
                         folder / "chromium.log");
    ASSERT_TRUE(chromium.started());
    ASSERT_TRUE(worker.harness.HandOverNext(30s));
    ASSERT_TRUE(worker.harness.WaitForLog("unhandled function PageVerdict-", 30s))
        << worker.harness.ReadLog() << std::ifstream(folder / "chromium.log").rdbuf();
    EXPECT_TRUE(worker.harness.WaitForLog("unhandled function PageVerdict-ok\n", 1s)) << worker.harness.ReadLog();
}

namespace {

// An SDK client that changes a shared object and broadcasts on it.
struct SharedObjectWriter {
    struct Sink final : INetConnectionSink {
        void onStatus(NetStatusInfo) override {}
        void onCommand(std::string, const char* data, unsigned, std::shared_ptr<IResultObserver>) override
        {
            std::free(const_cast<char*>(data));
        }
    };
    std::shared_ptr<Sink> sink = std::make_shared<Sink>();
    std::shared_ptr<NsTest::InertSharedObjectSink> objectSink = std::make_shared<NsTest::InertSharedObjectSink>();
    std::shared_ptr<INetConnection> connection = createNetConnection(sink, kAmfEncoding0);
    std::shared_ptr<ISharedObject> object;

    SharedObjectWriter(const std::string& url, const std::string& name)
    {
        if (connection->connect(url.c_str(), nullptr, 0) &&
            WaitFor([&] { return connection->isConnected(); }, 10s)) {
            object = connection->createSharedObject(name, false, objectSink);
            if (object) {
                object->connect();
            }
        }
    }
    ~SharedObjectWriter() { connection->close(false); }
};

std::string soFunc(const std::string& name, const std::string& method)
{
    return R"({"type":"SOFunc","name":")" + name + R"(","method":")" + method + "\"}";
}

std::string createSharedObject(const std::string& name, bool persistent)
{
    return R"({"type":"NCFunc","method":"createAndConnectSharedObject","soName":")" + name +
           R"(","persistence":)" + (persistent ? "true" : "false") + "}";
}

} // namespace

TEST(BrowserSharedObjectsWithSdkServer, ChangesBroadcastsPersistentDumpCloseAndReconnect)
{
    NsTest::TempDir persistence;
    auto server = NsTest::SharedObjectServer::start(persistence.path());
    // A persistent object that holds two properties before anyone connects.
    auto saved = server->host()->createSharedObject("saved", true, {}, true);
    ASSERT_TRUE(saved);
    ASSERT_TRUE(saved->setProperty("a", NsTest::input(NsTest::encode(1.0))));
    ASSERT_TRUE(saved->setProperty("b", NsTest::input(NsTest::encode(std::string("x")))));
    StartedWorker worker;
    ASSERT_TRUE(worker.started);

    Browser alice(worker.harness);
    Browser bob(worker.harness);
    std::map<Browser*, size_t> seen;
    for (Browser* browser : {&alice, &bob}) {
        browser->connect(server->url());
        browser->send(createSharedObject("room", false));
        const auto synced = browser->waitForMethod("SOSync", "onSync");
        ASSERT_TRUE(synced);
        // This server starts every client from a clear object.
        EXPECT_EQ(compactJson(*synced),
                  R"({"changeList":[{"code":"clear","name":""}],"method":"onSync","name":"room","type":"SOSync"})");
        seen[browser] = browser->texts.size();
    }

    // A change and a broadcast reach both browsers.
    SharedObjectWriter writer(server->url(), "room");
    ASSERT_TRUE(writer.object);
    ASSERT_TRUE(WaitFor([&] { return writer.object->setProperty("p", NsTest::input(NsTest::encode(7.0))); }, 10s));
    const std::string message = NsTest::encode(std::string("hi"));
    ASSERT_TRUE(writer.object->send("hello", message.data(), unsigned(message.size())));
    for (Browser* browser : {&alice, &bob}) {
        const auto changed = browser->waitForText(
            [](const Json::Value& m) { return m["method"].asString() == "onSync" && m.isMember("changeList"); },
            seen[browser]);
        ASSERT_TRUE(changed);
        EXPECT_EQ(compactJson((*changed)["changeList"]), R"([{"code":"change","name":"p","oldValue":{"arg_0":7.0}}])");
        const auto broadcast = browser->waitForMethod("SOSync", "onData", "", seen[browser]);
        ASSERT_TRUE(broadcast);
        EXPECT_EQ(compactJson(*broadcast),
                  R"({"cmdString":"hello","method":"onData","name":"room","params":{"arg_0":"hi"},"type":"SOSync"})");
    }

    // A persistent object's properties on connect, and again after a close and a new connect.
    alice.send(createSharedObject("saved", true));
    const char* dump =
        R"([{"code":"change","name":"a","oldValue":{"arg_0":1.0}},{"code":"change","name":"b","oldValue":{"arg_0":"x"}}])";
    auto isDump = [](const Json::Value& m) { return m["name"].asString() == "saved" && m.isMember("changeList"); };
    auto synced = alice.waitForText(isDump);
    ASSERT_TRUE(synced);
    EXPECT_EQ(compactJson((*synced)["changeList"]), dump);
    size_t from = alice.texts.size();
    alice.send(soFunc("saved", "close"));
    alice.send(soFunc("saved", "connect"));
    synced = alice.waitForText(isDump, from);
    ASSERT_TRUE(synced);
    EXPECT_EQ(compactJson((*synced)["changeList"]), dump);

    // What a shared object does not do.
    from = alice.texts.size();
    alice.send(soFunc("room", "send"));
    auto answer = alice.waitForMethod("SOSync", "onError", "", from);
    ASSERT_TRUE(answer);
    EXPECT_EQ(compactJson(*answer),
              R"({"method":"onError","name":"room","status":{"code":"Method not found","method":"send"},"type":"SOSync"})");
    from = alice.texts.size();
    alice.send(soFunc("nowhere", "connect"));
    answer = alice.waitForMethod("NCSink", "onError", "", from);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["description"].asString(), "Shared Object not found");
}
