// What one worker costs per relayed stream: N browsers each play the same 600 kbit/s H.264 and
// AAC stream, which ffmpeg publishes into Debian's nginx-rtmp, through one real CalvaneCore that
// this program hands the browsers to the way the supervisor does. After the ramp the browsers are
// held for the hold time; the figures cover that time only.
//
// Latency: this program also plays the stream straight from nginx (the SDK's client) and notes
// when each media message arrives; a browser's frame of the same type and time stamp is timed
// against that note. So the figure is the worker's relay (RTMP receive, framing, queue,
// WebSocket write) plus this program's own WebSocket read; it counts a frame from when a plain
// RTMP reader would have had it.
//
// Run: build/bench/bridge/bench/bridge_relay_benchmark [--benchmark_filter=...]
// CALVANE_RELAY_HOLD_SECONDS (default 60) shortens the hold.

#include "WorkerHarness.h"

#include "InertDoubles.h"
#include "PeerProcess.h"
#include "TempDir.h"

#include "platform/CommPipe.h"

#include "rtmp/NetConnection.h"

#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// Both the direct reader's notes and the browsers' receipts use this one steady clock, so their
// difference is a latency.
int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The type goes in the high 32 bits and the time stamp in the low 32. Audio and video with the
// same time stamp therefore stay apart: type 9 at 40 ms gives 0x900000028.
uint64_t mediaKey(unsigned type, uint32_t timestamp)
{
    return (uint64_t{type} << 32) | timestamp;
}

// When each media message reached a plain RTMP reader.
class ArrivalBook {
public:
    void note(unsigned type, uint32_t timestamp)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // emplace keeps the first arrival when the same type and time stamp come again.
        m_arrivals.emplace(mediaKey(type, timestamp), nowNs());
        m_lastTimestamp = std::max(m_lastTimestamp, timestamp);
        ++m_count;
    }
    // Returns empty when the direct reader never saw that type and time stamp. Such a frame then
    // adds no latency sample.
    std::optional<int64_t> arrival(unsigned type, uint32_t timestamp)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_arrivals.find(mediaKey(type, timestamp));
        return found == m_arrivals.end() ? std::nullopt : std::optional<int64_t>(found->second);
    }
    // The highest media time stamp seen so far. The benchmark follows the stream's media clock
    // through it.
    uint32_t lastTimestamp()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lastTimestamp;
    }
    // Media messages with time stamps in [from, to].
    size_t countBetween(uint32_t from, uint32_t to)
    {
        // Scans every noted message under the lock, so the cost grows with the number of messages
        // noted. Audio and video are both counted.
        std::lock_guard<std::mutex> lock(m_mutex);
        size_t count = 0;
        for (const auto& [key, at] : m_arrivals) {
            const auto timestamp = static_cast<uint32_t>(key);
            count += timestamp >= from && timestamp <= to;
        }
        return count;
    }

private:
    std::mutex m_mutex;
    std::unordered_map<uint64_t, int64_t> m_arrivals;
    uint32_t m_lastTimestamp = 0;
    size_t m_count = 0;
};

// The SDK's client playing the stream straight from nginx.
class DirectPlayer final : public INetConnectionSink, public NsTest::InertNetStreamSink {
public:
    explicit DirectPlayer(ArrivalBook& book) : m_book(book) {}
    // Reports no interface for any id.
    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId) override { result.reset(); }
    void onStatus(NetStatusInfo) override {}
    void onCommand(std::string, const char* data, unsigned, std::shared_ptr<IResultObserver>) override
    {
        // Frees the payload it is handed, as onMessage does.
        std::free(const_cast<char*>(data));
    }
    void onMessage(unsigned timestamp, unsigned type, const char* data, unsigned) override
    {
        std::free(const_cast<char*>(data));
        // RTMP message types 8 and 9 are audio and video. Only these are noted.
        if (type == 8 || type == 9) {
            m_book.note(type, timestamp);
        }
    }

private:
    ArrivalBook& m_book;
};

// Latencies in microseconds, 1 us buckets up to 1 s, one overflow bucket.
class Histogram {
public:
    // Buckets 0 to 1000000 hold whole microseconds. Values below zero go into bucket 0, and values
    // of one second or more go into the last bucket.
    Histogram() : m_buckets(1000001) {}
    void add(int64_t micros)
    {
        m_buckets[size_t(std::clamp<int64_t>(micros, 0, 1000000))].fetch_add(1, std::memory_order_relaxed);
    }
    // target is floor(q * total), and the result is the first bucket whose running count passes
    // it. With 100 samples and q = 0.99, target is 99, so this returns the largest sample's
    // bucket. With q = 0.5 it returns the 51st smallest. An empty histogram returns 1e6. The sums
    // are taken while readers may still add, so they are not one snapshot.
    double quantile(double q) const
    {
        uint64_t total = 0;
        for (const auto& b : m_buckets) {
            total += b.load();
        }
        const auto target = uint64_t(q * double(total));
        uint64_t seen = 0;
        for (size_t i = 0; i < m_buckets.size(); ++i) {
            seen += m_buckets[i].load();
            if (seen > target) {
                return double(i);
            }
        }
        return 1e6;
    }
    void clear()
    {
        for (auto& b : m_buckets) {
            b.store(0);
        }
    }

private:
    std::vector<std::atomic<uint64_t>> m_buckets;
};

// Shared by every client. on gates the latency samples and the window count. The bounds are
// inclusive media time stamps.
struct Measuring {
    ArrivalBook* book = nullptr;
    Histogram latency;
    std::atomic<bool> on{false};
    uint32_t fromTimestamp = 0;
    // The default sets no upper bound.
    uint32_t toTimestamp = UINT32_MAX;
};

// One browser: connects, plays, then reads frames asynchronously.
class Client : public std::enable_shared_from_this<Client> {
public:
    Client(asio::io_context& context, Measuring& measuring) : m_socket(context), m_measuring(measuring) {}

    // The TCP connection is made first and handed to the worker through the harness. Only then
    // does the WebSocket handshake run. connect, createNetStream and play follow in that order,
    // each waiting for its reply. Returns false if the hand-over fails or if a reply is not among
    // the next ten messages.
    bool open(NsBridgeTest::WorkerHarness& harness, const std::string& url)
    {
        m_socket.connect({asio::ip::address_v4::loopback(), harness.GetBrowserPort()});
        if (!harness.HandOverNext()) {
            return false;
        }
        // The connected socket moves into the stream, and m_socket is not used after this.
        m_webSocket.emplace(std::move(m_socket));
        m_webSocket->handshake("127.0.0.1", "/");
        // The JSON commands go out as text frames.
        m_webSocket->text(true);
        m_webSocket->write(asio::buffer(R"({"type":"NCFunc","method":"connect","url":")" + url + "\"}"));
        if (!readUntil("Connect.Success")) {
            return false;
        }
        m_webSocket->write(asio::buffer(std::string(R"({"type":"NCFunc","method":"createNetStream","nsId":"s"})")));
        // The stream plays once the server has made it.
        if (!readUntil("NsSync")) {
            return false;
        }
        m_webSocket->write(
            asio::buffer(std::string(R"({"type":"NSFunc","method":"play","nsId":"s","streamName":"bench"})")));
        return true;
    }
    // Needs open to have succeeded, since it uses m_webSocket.
    void startReading() { doRead(); }
    // Reads synchronously, so it belongs before startReading; a Beast stream allows one read at a
    // time.
    bool readUntil(const std::string& text)
    {
        for (int i = 0; i < 10; ++i) {
            beast::flat_buffer buffer;
            m_webSocket->read(buffer);
            if (beast::buffers_to_string(buffer.data()).find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    size_t framesInWindow() const { return m_inWindow.load(); }
    size_t frames() const { return m_frames.load(); }
    size_t videoFrames() const { return m_videoFrames.load(); }

private:
    void doRead()
    {
        // The handler holds a shared pointer to the client, which keeps it alive while a read is
        // pending. On any error the chain ends and no further read is queued.
        m_webSocket->async_read(m_buffer, [self = shared_from_this()](beast::error_code error, size_t) {
            if (!error) {
                self->onFrame();
                self->doRead();
            }
        });
    }
    void onFrame()
    {
        const auto now = nowNs();
        m_frames.fetch_add(1, std::memory_order_relaxed);
        // Video frames are counted whether or not measuring is on. The ramp-up check waits on this
        // count.
        if (m_webSocket->got_binary() && m_buffer.size() >= 9 &&
            static_cast<const uint8_t*>(m_buffer.data().data())[0] != 3) {
            m_videoFrames.fetch_add(1, std::memory_order_relaxed);
        }
        // A binary frame of at least 9 bytes is taken as media. First byte 3 means audio (type 8),
        // anything else video (type 9). Bytes 1 to 4 are a big-endian time stamp, so 00 00 0F A0
        // gives 4000.
        if (m_webSocket->got_binary() && m_buffer.size() >= 9 && m_measuring.on.load(std::memory_order_relaxed)) {
            const auto* bytes = static_cast<const uint8_t*>(m_buffer.data().data());
            const unsigned type = bytes[0] == 3 ? 8 : 9;
            const uint32_t timestamp = (uint32_t{bytes[1]} << 24) | (uint32_t{bytes[2]} << 16) |
                                       (uint32_t{bytes[3]} << 8) | bytes[4];
            if (const auto arrival = m_measuring.book->arrival(type, timestamp)) {
                // Nanoseconds divided by 1000 gives microseconds.
                m_measuring.latency.add((now - *arrival) / 1000);
            }
            if (timestamp >= m_measuring.fromTimestamp && timestamp <= m_measuring.toTimestamp) {
                m_inWindow.fetch_add(1, std::memory_order_relaxed);
            }
        }
        // Empties the buffer so the next read starts at its beginning.
        m_buffer.clear();
    }

    asio::ip::tcp::socket m_socket;
    // Optional, so that the stream can be built from the socket once it is connected.
    std::optional<beast::websocket::stream<asio::ip::tcp::socket>> m_webSocket;
    beast::flat_buffer m_buffer;
    Measuring& m_measuring;
    std::atomic<size_t> m_inWindow{0};
    std::atomic<size_t> m_frames{0};
    std::atomic<size_t> m_videoFrames{0};
};

struct ProcessFigures {
    double cpuSeconds = 0;
    double rssKiB = 0;
    double threads = 0;
};

// Parsing starts after the last ')', because the command name in /proc/<pid>/stat may hold spaces
// or parentheses. The +2 skips ") ", so the first field read is field 3. Fields 14 and 15 are user
// and system time in clock ticks.
ProcessFigures readProcess(pid_t pid)
{
    ProcessFigures figures;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long utime = 0;
    unsigned long stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) {
            utime = std::stoul(field);
        } else if (i == 15) {
            stime = std::stoul(field);
        }
    }
    figures.cpuSeconds = double(utime + stime) / double(sysconf(_SC_CLK_TCK));
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // stod skips the leading blanks and stops at " kB", so the value is in KiB.
            figures.rssKiB = std::stod(line.substr(6));
        } else if (line.rfind("Threads:", 0) == 0) {
            figures.threads = std::stod(line.substr(8));
        }
    }
    return figures;
}

// nginx-rtmp for many players, and ffmpeg publishing about 600 kbit/s into it.
struct MediaSource {
    NsTest::TempDir folder;
    NsTest::ReservedLoopbackPort reservedPort;
    // Initialised from reservedPort, which is declared above it and so is built first. Members are
    // destroyed in reverse order: ffmpeg's object goes before nginx's, and both go before the port
    // and the folder.
    int port = reservedPort.port();
    std::unique_ptr<NsTest::PeerProcess> nginx;
    std::unique_ptr<NsTest::PeerProcess> ffmpeg;

    MediaSource()
    {
        std::ofstream config(folder / "nginx.conf");
        // daemon off and master_process off keep nginx in the foreground as a single process.
        config << "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
               << "daemon off;\nmaster_process off;\nworker_processes 1;\nworker_rlimit_nofile 20000;\n"
               << "pid " << (folder / "nginx.pid") << ";\nerror_log " << (folder / "error.log") << " warn;\n"
               << "events { worker_connections 8192; }\n"
               << "rtmp { server { listen 127.0.0.1:" << port << "; chunk_size 4096;\n"
               << "  application live { live on; } } }\n";
        // Closing flushes the file before nginx reads it.
        config.close();
        nginx = std::make_unique<NsTest::PeerProcess>(
            std::vector<std::string>{"/usr/sbin/nginx", "-p", folder.path(), "-c", folder / "nginx.conf"},
            folder / "nginx.out");
        // ffmpeg publishes only once nginx is listening.
        NsTest::waitForListener(port, 10s);
        // 536k of video plus 64k of audio make the 600 kbit/s. -re paces the input in real time.
        // -g 50 at 25 fps puts a key frame every 2 s.
        ffmpeg = std::make_unique<NsTest::PeerProcess>(
            std::vector<std::string>{"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi",
                                     "-i", "testsrc=size=640x360:rate=25", "-f", "lavfi", "-i",
                                     "sine=frequency=440:sample_rate=44100", "-c:v", "libx264", "-preset", "veryfast",
                                     "-tune", "zerolatency", "-b:v", "536k", "-maxrate", "536k", "-bufsize", "1072k",
                                     "-g", "50", "-c:a", "aac", "-b:a", "64k", "-f", "flv", url() + "/bench"},
            folder / "ffmpeg.out");
    }
    std::string url() const { return "rtmp://127.0.0.1:" + std::to_string(port) + "/live"; }
};

int holdSeconds()
{
    const char* text = std::getenv("CALVANE_RELAY_HOLD_SECONDS");
    // An unset variable gives 60. Text that is not a number gives 0, which is raised to 1.
    return text ? std::max(1, std::atoi(text)) : 60;
}

void RelayThroughOneWorker(benchmark::State& state)
{
    const auto browsers = size_t(state.range(0));
    for (auto _ : state) {
        MediaSource source;
        ArrivalBook book;
        Measuring measuring;
        measuring.book = &book;

        // The direct reader starts first and must pass 2000 ms of media time before the worker
        // starts. Otherwise the run is skipped. The waits before that give no early exit; only
        // this last check decides.
        auto direct = std::make_shared<DirectPlayer>(book);
        auto connection = createNetConnection(direct, kAmfEncoding0);
        connection->connect(source.url().c_str(), nullptr, 0);
        NsBridgeTest::WaitFor([&] { return connection->isConnected(); }, 10s);
        auto stream = connection->createNetStream(direct);
        NsBridgeTest::WaitFor([&] { return stream && stream->getStreamId() != 0; }, 10s);
        stream->play("bench", -2, -1, true, false);
        if (!NsBridgeTest::WaitFor([&] { return book.lastTimestamp() > 2000; }, 30s)) {
            state.SkipWithError("the stream does not play");
            return;
        }

        NsBridgeTest::WorkerHarness harness("[Logging]\nlogLevel=2\n");
        if (!harness.Start() || !harness.WaitUntilReady()) {
            state.SkipWithError("the worker does not start");
            return;
        }
        // Taken before any browser joins. The RSS and thread figures per browser are deltas from
        // here.
        const ProcessFigures idle = readProcess(harness.GetPid());

        asio::io_context context;
        // The guard keeps run() from returning while no read is pending. Four threads run the read
        // handlers, so onFrame can run for several clients at once, which is why the counters are
        // atomic.
        auto work = asio::make_work_guard(context);
        std::vector<std::thread> readers;
        for (int i = 0; i < 4; ++i) {
            readers.emplace_back([&] { context.run(); });
        }
        std::vector<std::shared_ptr<Client>> clients;
        // Browsers open one at a time, synchronously. If one fails, the error is recorded and the
        // loop stops; the figures below are still computed over the clients that opened.
        for (size_t i = 0; i < browsers; ++i) {
            auto client = std::make_shared<Client>(context, measuring);
            if (!client->open(harness, source.url())) {
                state.SkipWithError("a browser could not play");
                break;
            }
            client->startReading();
            clients.push_back(client);
        }
        // Every browser has its stream under way, video included: a new viewer's video starts at
        // the next key frame (every 2 s), so a window opened before that would count the frames
        // no viewer gets as dropped.
        NsBridgeTest::WaitFor(
            [&] {
                return std::all_of(clients.begin(), clients.end(),
                                   [](const auto& c) { return c->frames() > 10 && c->videoFrames() > 0; });
            },
            60s);

        const int hold = holdSeconds();
        // CPU time is read at the start and end of the hold, so the CPU figure covers the hold
        // only.
        const ProcessFigures before = readProcess(harness.GetPid());
        // The window of media time the hold covers (ffmpeg sends in real time).
        measuring.fromTimestamp = book.lastTimestamp() + 500;
        measuring.toTimestamp = measuring.fromTimestamp + uint32_t(hold) * 1000 - 1500;
        measuring.latency.clear();
        measuring.on.store(true);
        std::this_thread::sleep_for(std::chrono::seconds(hold));
        const ProcessFigures after = readProcess(harness.GetPid());
        // Frames of the window still under way.
        const uint32_t drained = measuring.toTimestamp + 3000;
        NsBridgeTest::WaitFor([&] { return book.lastTimestamp() > drained; }, 10s);
        // Frames that arrive after this are neither timed nor counted.
        measuring.on.store(false);

        // What each browser should have received in the window.
        const size_t expected = book.countBetween(measuring.fromTimestamp, measuring.toTimestamp);
        size_t received = 0;
        for (const auto& client : clients) {
            received += client->framesInWindow();
        }
        // For example, 200 browsers held 60 s make 12000 client-seconds.
        const double clientSeconds = double(clients.size()) * hold;
        state.counters["cpu_s_per_client_s"] = (after.cpuSeconds - before.cpuSeconds) / clientSeconds;
        state.counters["rss_KiB_per_browser"] = (after.rssKiB - idle.rssKiB) / double(clients.size());
        state.counters["threads_per_browser"] = (after.threads - idle.threads) / double(clients.size());
        // With 2000 messages expected, 200 browsers and 396000 received, this gives 0.01. If
        // nothing was expected it gives 1.0.
        state.counters["dropped_share"] =
            expected == 0 ? 1.0 : 1.0 - double(received) / (double(expected) * double(clients.size()));
        state.counters["p50_us"] = measuring.latency.quantile(0.50);
        state.counters["p99_us"] = measuring.latency.quantile(0.99);
        state.counters["browsers"] = double(clients.size());
        state.counters["worker_cpu_s"] = after.cpuSeconds - before.cpuSeconds;

        // The worker stops first. Then the guard is released, the context is stopped and the
        // reader threads are joined. Clients are released only after that, so no handler runs
        // while they go. The direct connection closes last.
        harness.Terminate();
        work.reset();
        context.stop();
        for (auto& reader : readers) {
            reader.join();
        }
        clients.clear();
        connection->close(true);
    }
}

// The argument is the number of browsers. Each size runs once and is timed by wall clock.
BENCHMARK(RelayThroughOneWorker)
    ->Arg(50)
    ->Arg(200)
    ->Arg(1000)
    ->Arg(2000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

} // namespace
