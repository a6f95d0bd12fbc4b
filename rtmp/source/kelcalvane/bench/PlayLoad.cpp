// Load program for the client side of the SDK: one process plays one live stream with many
// connections and reports what that costs, next to rtmpdump players of the same stream.
//
// It starts nginx's RTMP module on loopback, feeds it a live stream made by ffmpeg (H.264 at
// 25 frames/s and AAC at 44.1 kHz, about 68 messages/s), then for each connection count opens
// that many SDK connections from this process, each playing the stream, and measures over a
// fixed window:
//   - CPU seconds of this process per client-second (getrusage),
//   - context switches of this process per media message received,
//   - resident memory added per connection (VmRSS before and after connecting),
//   - play start: from connect() to the first media message, p50 and p99,
// and the same CPU and context-switch figures for the rtmpdump players and for nginx.
//
// Usage: kelcalvane_play_load [--seconds S] [--rtmpdump K] N...   (default: 10 s, 10, 50 200 1000)

#include "InertDoubles.h"
#include "PeerProcess.h"

#include "rtmp/NetConnection.h"
#include "rtmp/NetStream.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace NsTest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The publisher, the SDK players and rtmpdump all use this one name, so they all meet on the
// single published stream.
const char* const kStreamName = "load";

// CPU seconds and context switches of one process.
struct ProcessCost {
    double cpuSeconds = 0;
    long contextSwitches = 0;

    // Readings are cumulative, so the difference of two readings is the cost over the span between
    // them. The += operator sums the readings of several processes.
    ProcessCost operator-(const ProcessCost& other) const
    {
        return {cpuSeconds - other.cpuSeconds, contextSwitches - other.contextSwitches};
    }
    ProcessCost& operator+=(const ProcessCost& other)
    {
        cpuSeconds += other.cpuSeconds;
        contextSwitches += other.contextSwitches;
        return *this;
    }
};

// Gives user plus system CPU time and voluntary plus involuntary context switches for this whole
// process, all threads included, counted since it started. Callers subtract two readings.
ProcessCost ownCost()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return {seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_nvcsw + usage.ru_nivcsw};
}

// A field "Name:\t<value> ..." of /proc/<pid>/status, or 0.
long statusField(const std::string& pid, const std::string& name)
{
    // "self" works as a pid because /proc/self names the calling process. A file that cannot be
    // read yields no lines and so returns 0.
    std::ifstream in("/proc/" + pid + "/status");
    for (std::string line; std::getline(in, line);) {
        // The field must match "Name:" at the start of a line, so one name cannot match inside
        // another. atol skips the tab and stops at the unit, so "VmRSS:\t  12345 kB" gives 12345.
        if (line.compare(0, name.size() + 1, name + ":") == 0) {
            return std::atol(line.c_str() + name.size() + 1);
        }
    }
    return 0;
}

// The cost of another process and its threads so far.
ProcessCost childCost(pid_t pid)
{
    const std::string id = std::to_string(pid);
    std::ifstream in("/proc/" + id + "/stat");
    std::string stat{std::istreambuf_iterator<char>(in), {}};
    ProcessCost cost;
    // The stat line has the form "pid (comm) state ...", and comm may itself contain spaces or
    // ')'. Splitting therefore starts after the last ')'. A missing ')' means nothing was read,
    // and the cost stays zero.
    const auto end = stat.rfind(')');
    if (end == std::string::npos) {
        return cost;
    }
    std::vector<std::string> fields;
    std::string field;
    // Starts two characters past ')' to skip the space. The end of the string also counts as a
    // separator, so the last field is kept.
    for (size_t i = end + 2; i <= stat.size(); ++i) {
        if (i == stat.size() || stat[i] == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field += stat[i];
        }
    }
    // Fields from "state" on: utime and stime are the 12th and 13th.
    if (fields.size() > 12) {
        // These fields count clock ticks, so dividing their sum by _SC_CLK_TCK gives seconds. If
        // fewer fields were read, the CPU time stays 0.
        cost.cpuSeconds = (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / sysconf(_SC_CLK_TCK);
    }
    // The status file gives the two counters separately, and they are added here. A missing field
    // counts as 0.
    cost.contextSwitches = statusField(id, "voluntary_ctxt_switches") + statusField(id, "nonvoluntary_ctxt_switches");
    return cost;
}

long ownRssKiB()
{
    return statusField("self", "VmRSS");
}

// nginx with the RTMP module, sized for thousands of players.
class LoadServer {
public:
    // m_reservedPort is declared before m_port, so it is already built when m_port reads its port.
    // m_folder, declared first, is likewise ready when the body writes the config.
    LoadServer() : m_port(m_reservedPort.port())
    {
        std::ofstream config(m_folder / "nginx.conf");
        // nginx runs in the foreground with no master process and one worker, so the process
        // PeerProcess starts is the one that serves and is measured. The file and connection
        // limits leave room for thousands of players. "live on" relays the published stream to the
        // players.
        config << "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
               << "daemon off;\nmaster_process off;\nworker_processes 1;\nworker_rlimit_nofile 16384;\n"
               << "pid " << (m_folder / "nginx.pid") << ";\n"
               << "error_log " << (m_folder / "error.log") << " warn;\n"
               << "events { worker_connections 8192; }\n"
               << "rtmp { server { listen 127.0.0.1:" << m_port << "; chunk_size 4096;\n"
               << "  application live { live on; } } }\n";
        config.close();
        m_process = std::make_unique<PeerProcess>(
            std::vector<std::string>{"/usr/sbin/nginx", "-p", m_folder.path(), "-c", m_folder / "nginx.conf"});
        // The server counts as ready only when the process started and the port accepts
        // connections within 10 s.
        m_ready = m_process->started() && waitForListener(m_port, 10s);
    }

    bool ready() const { return m_ready; }
    pid_t pid() const { return m_process->pid(); }
    std::string url() const { return "rtmp://127.0.0.1:" + std::to_string(m_port) + "/live"; }

private:
    TempDir m_folder;
    ReservedLoopbackPort m_reservedPort;
    int m_port;
    std::unique_ptr<PeerProcess> m_process;
    bool m_ready = false;
};

// -re makes ffmpeg send at real time, so the stream arrives at 25 frames/s like a live source. -g
// 50 puts a key frame every two seconds.
std::unique_ptr<PeerProcess> startPublisher(const std::string& url)
{
    return std::make_unique<PeerProcess>(std::vector<std::string>{
        "/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
        "testsrc=size=640x360:rate=25", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-c:v",
        "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "50", "-b:v", "500k", "-maxrate", "500k",
        "-bufsize", "500k", "-c:a", "aac", "-b:a", "96k", "-f", "flv", url + "/" + kStreamName});
}

// Hands work from the SDK's callbacks to one driver thread, so that no callback blocks.
class Driver {
public:
    // m_thread is declared last, so the thread starts only after the mutex, condition variable,
    // queue and flag it uses have been built.
    Driver() : m_thread([this] { run(); }) {}
    // run() returns as soon as it sees m_stop, so work still queued is dropped rather than run.
    // join() then waits for any work already running.
    ~Driver()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }

    void post(std::function<void()> work)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_work.push_back(std::move(work));
        }
        m_changed.notify_one();
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            // The predicate covers spurious wakeups as well as work posted before the thread began
            // to wait.
            m_changed.wait(lock, [this] { return m_stop || !m_work.empty(); });
            if (m_stop) {
                return;
            }
            auto work = std::move(m_work.front());
            m_work.pop_front();
            // The lock is released while work runs, so posting from SDK callbacks never waits on
            // it and the work may itself post more.
            lock.unlock();
            work();
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::function<void()>> m_work;
    bool m_stop = false;
    std::thread m_thread;
};

// One playing connection: connect, createStream, play; counts the media it receives.
class Player final : public INetConnectionSink,
                     public NsTest::InertNetStreamSink,
                     public std::enable_shared_from_this<Player> {
public:
    Player(Driver& driver, std::atomic<long>& messages) : m_driver(driver), m_messages(messages) {}

    void start(const std::string& url)
    {
        // The connection holds only a weak pointer to this player. shared_from_this needs the
        // Player to be owned by a shared_ptr before start(), which runRound ensures with
        // make_shared.
        m_connection = createNetConnection(std::weak_ptr<INetConnectionSink>(shared_from_this()), kAmfEncoding0);
        // The clock starts just before connect(), so the play-start time includes connecting,
        // createStream and play.
        m_started = Clock::now();
        m_connection->connect(url.c_str(), nullptr, 0);
    }
    void stop()
    {
        if (m_connection) {
            m_connection->close(true);
        }
    }
    // Milliseconds from connect() to the first media message; < 0 while none came.
    double playStartMs() const { return m_firstMediaMs.load(); }

    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId) override { result.reset(); }

    void onStatus(NetStatusInfo info) override
    {
        // createNetStream goes to the driver thread instead of running inside the callback. The
        // captured self keeps the player alive until that work has run.
        if (info.code == "NetConnection.Connect.Success") {
            auto self = shared_from_this();
            m_driver.post([self] {
                self->m_stream = self->m_connection->createNetStream(std::weak_ptr<INetStreamSink>(self));
            });
        }
    }
    void onCommand(std::string, const char* data, unsigned, std::shared_ptr<IResultObserver>) override
    {
        // The data of this callback is released with free even though it is not used.
        std::free(const_cast<char*>(data));
    }

    void onStatus(const char* code, const char*, const char*, const char*) override
    {
        // The first stream status whose code contains "Success" asks for play. exchange(true)
        // returns the earlier flag, so later matches on any thread post nothing.
        if (std::string(code).find("Success") != std::string::npos && !m_playAsked.exchange(true)) {
            auto self = shared_from_this();
            m_driver.post([self] { self->m_stream->play(kStreamName, -2, -1, true, false); });
        }
    }
    void onMessage(unsigned, unsigned, const char* data, unsigned) override
    {
        std::free(const_cast<char*>(data));
        // Relaxed order is enough because the counter is only a total, read once before and once
        // after the window.
        m_messages.fetch_add(1, std::memory_order_relaxed);
        // The arrival time is stored only while the value is still -1, so it is the time of the
        // first media message.
        if (m_firstMediaMs.load(std::memory_order_relaxed) < 0) {
            m_firstMediaMs.store(std::chrono::duration<double, std::milli>(Clock::now() - m_started).count());
        }
    }

private:
    Driver& m_driver;
    std::atomic<long>& m_messages;
    std::shared_ptr<INetConnection> m_connection;
    std::shared_ptr<INetStream> m_stream;
    Clock::time_point m_started;
    std::atomic<bool> m_playAsked{false};
    std::atomic<double> m_firstMediaMs{-1};
};

// values is taken by copy, so sorting leaves the caller's vector as it was. The index is
// floor(fraction × n), capped at the last element: for n = 1000 and 0.99 it is 990, and for n = 3
// and 0.5 it is 1. An empty list gives -1.
double percentile(std::vector<double> values, double fraction)
{
    if (values.empty()) {
        return -1;
    }
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(fraction * values.size()))];
}

void runRound(const LoadServer& server, int connections, int rtmpdumps, int seconds)
{
    // The rtmpdump players start first, so they are already running when the SDK players connect,
    // and all are measured in the same window.
    std::vector<std::unique_ptr<PeerProcess>> dumps;
    for (int i = 0; i < rtmpdumps; ++i) {
        dumps.push_back(std::make_unique<PeerProcess>(std::vector<std::string>{
            "/usr/bin/rtmpdump", "-q", "-v", "-r", server.url() + "/" + kStreamName, "-o", "/dev/null"}));
    }

    Driver driver;
    std::atomic<long> messages{0};
    std::vector<std::shared_ptr<Player>> players;
    // Taken after the driver thread exists and before any player does, so the difference divided
    // by connections is the memory added per connection.
    const long rssBefore = ownRssKiB();
    for (int i = 0; i < connections; ++i) {
        players.push_back(std::make_shared<Player>(driver, messages));
        players.back()->start(server.url());
    }
    const auto allPlaying = [&] {
        return std::all_of(players.begin(), players.end(), [](const auto& p) { return p->playStartMs() >= 0; });
    };
    // Waits at most 60 s. After that the round goes on with whichever players have media, and the
    // printed "playing" count shows how many did.
    const auto startDeadline = Clock::now() + 60s;
    while (!allPlaying() && Clock::now() < startDeadline) {
        std::this_thread::sleep_for(50ms);
    }
    // Let start-up settle before the window opens.
    std::this_thread::sleep_for(2s);
    const long rssAfter = ownRssKiB();

    const auto costOfDumps = [&] {
        ProcessCost total;
        for (const auto& dump : dumps) {
            total += childCost(dump->pid());
        }
        return total;
    };
    const ProcessCost ownBefore = ownCost();
    const ProcessCost dumpsBefore = costOfDumps();
    const ProcessCost serverBefore = childCost(server.pid());
    const long messagesBefore = messages.load();
    // Each cumulative figure is read just before and just after the sleep. The window's length is
    // measured rather than assumed, so an overrunning sleep does not skew the rates.
    const auto windowStart = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double window = std::chrono::duration<double>(Clock::now() - windowStart).count();
    const ProcessCost own = ownCost() - ownBefore;
    const ProcessCost dumpCost = costOfDumps() - dumpsBefore;
    const ProcessCost serverCost = childCost(server.pid()) - serverBefore;
    const long received = messages.load() - messagesBefore;

    std::vector<double> starts;
    for (const auto& player : players) {
        if (player->playStartMs() >= 0) {
            starts.push_back(player->playStartMs());
        }
    }
    // For example, 200 connections over a 10.0 s window give 2000 client-seconds. At about 68
    // messages per second per player, the rate printed next comes out near 68.
    const double clientSeconds = connections * window;
    const double messagesPerClientSecond = received / clientSeconds;
    std::printf("connections %d (playing %zu), window %.1f s, %.1f messages per client-second\n", connections,
                starts.size(), window, messagesPerClientSecond);
    std::printf("  SDK      : %.6f CPU-s per client-second, %.3f context switches per message, "
                "%.1f KiB RSS per connection, play start p50 %.1f ms p99 %.1f ms\n",
                own.cpuSeconds / clientSeconds, received ? static_cast<double>(own.contextSwitches) / received : 0.0,
                static_cast<double>(rssAfter - rssBefore) / connections, percentile(starts, 0.5),
                percentile(starts, 0.99));
    if (rtmpdumps > 0) {
        const double dumpClientSeconds = rtmpdumps * window;
        std::printf("  rtmpdump : %.6f CPU-s per client-second, %.3f context switches per message (x%d processes)\n",
                    dumpCost.cpuSeconds / dumpClientSeconds,
                    dumpCost.contextSwitches / (messagesPerClientSecond * dumpClientSeconds), rtmpdumps);
    }
    std::printf("  nginx    : %.6f CPU-s per client-second served\n",
                serverCost.cpuSeconds / ((connections + rtmpdumps) * window));
    std::fflush(stdout);

    // Closes every connection. The players, the driver and the rtmpdump processes are released
    // when the function returns.
    for (const auto& player : players) {
        player->stop();
    }
}

// Raises the soft limit on open files to the hard limit, since every connection needs a
// descriptor. Failures are ignored.
void raiseDescriptorLimit()
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

} // namespace

int main(int argc, char** argv)
{
    int seconds = 10;
    int rtmpdumps = 10;
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc) {
            seconds = std::atoi(argv[++i]);
        } else if (arg == "--rtmpdump" && i + 1 < argc) {
            rtmpdumps = std::atoi(argv[++i]);
        } else if (std::atoi(arg.c_str()) > 0) {
            counts.push_back(std::atoi(arg.c_str()));
        } else {
            std::fprintf(stderr, "usage: %s [--seconds S] [--rtmpdump K] N...\n", argv[0]);
            return 2;
        }
    }
    if (counts.empty()) {
        counts = {50, 200, 1000};
    }
    raiseDescriptorLimit();
    // One server and one publisher serve every round, and the stream keeps running between rounds.
    LoadServer server;
    if (!server.ready()) {
        std::fprintf(stderr, "nginx did not start\n");
        return 1;
    }
    auto publisher = startPublisher(server.url());
    // Give the publisher time to connect and send its first key frame.
    std::this_thread::sleep_for(3s);
    for (const int count : counts) {
        runRound(server, count, rtmpdumps, seconds);
    }
    return 0;
}
