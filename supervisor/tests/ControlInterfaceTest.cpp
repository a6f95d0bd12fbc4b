// The control interface of the real supervisor with real workers, asked with curl: every
// endpoint, the health report, log levels reaching the workers, ending workers, quit, the
// credentials, limits and slow clients, and the repackager started with a stub program.

#include "Curl.h"
#include "SupervisorRun.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace NsTest;

namespace {

// CORE_PROGRAM_PATH is a macro defined outside this file, naming the worker program that the
// supervisor launches.
const std::string kWorker = CORE_PROGRAM_PATH;
// Matches kForm below and the "-u ops:secret" option used for Basic requests.
const std::string kCredentials = "[authentication]\nusername=ops\npassword=secret\n";
const std::string kForm = "username=ops&password=secret";

// MinUnderloadedCores=2 is why StartSupervisor waits for two workers. loadControl is appended
// inside [LoadControl]; for example "TerminateZombieDuration=100" lands there, while extra follows
// [Performance] and may add whole sections.
std::string settings(const std::string& extra = kCredentials, const std::string& loadControl = "")
{
    return "[LoadControl]\nMinUnderloadedCores=2\nMaxConnections=10\nMaxCoreCount=4\n" + loadControl +
           "\n[Performance]\nInternalHealthCheckInterval=1000\nReadyAfterLaunchTimeout=20000\n"
           "HttpConnectionTimeout=3000\n" +
           extra;
}

class ControlInterfaceTest : public testing::Test {
protected:
    // Both the start and the arrival of the two workers are fatal checks that print the supervisor
    // log on failure.
    void StartSupervisor(const std::string& config, const std::vector<std::string>& arguments = {"-b"})
    {
        m_run = std::make_unique<SupervisorRun>(kWorker, config);
        ASSERT_TRUE(m_run->StartRunning({}, arguments)) << m_run->Log();
        ASSERT_TRUE(m_run->WaitForWorkerCount(2)) << m_run->Log();
    }

    std::string Url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(m_run->GetControlPort()) + path;
    }

    // Options are taken by value so that --globoff and the URL can go last; --globoff stops curl
    // from treating brackets and braces in paths as patterns.
    CurlAnswer Get(const std::string& path, std::vector<std::string> options = {})
    {
        options.push_back("--globoff");
        options.push_back(Url(path));
        return Curl(m_run->GetFolder().string(), options);
    }

    CurlAnswer GetAuthorised(const std::string& path) { return Get(path, {"-u", "ops:secret"}); }

    // With --data-raw, curl sends a POST with the body exactly as given.
    CurlAnswer Post(const std::string& path, const std::string& body) { return Get(path, {"--data-raw", body}); }

    Json::Value HealthReport()
    {
        const CurlAnswer answer = Get("/healthCheck");
        EXPECT_EQ(answer.status, 200);
        return parse(answer.body);
    }

    static Json::Value parse(const std::string& text)
    {
        Json::Value value;
        std::istringstream input(text);
        std::string errors;
        EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), input, &value, &errors)) << text;
        return value;
    }

    // A raw connection to the control port, from `source` when one is given (a loopback
    // address).
    int Connect(const std::string& source = "") const
    {
        // SOCK_CLOEXEC keeps this socket out of any program the test process starts.
        const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (!source.empty()) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            EXPECT_EQ(::inet_pton(AF_INET, source.c_str(), &local.sin_addr), 1) << source;
            EXPECT_EQ(::bind(socket, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << source;
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(m_run->GetControlPort());
        EXPECT_EQ(::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // TCP_NODELAY sends each piece at once, so partial requests arrive as segments of their
        // own.
        const int one = 1;
        ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return socket;
    }

    // What the socket brings until it closes, or until `end` has come.
    static std::string ReadAll(int socket, const std::string& end = "")
    {
        // Reading one byte at a time lets the loop stop exactly when end appears; each wait lasts
        // at most 10 s, and the loop also stops on close, error or time-out.
        std::string reply;
        char byte = 0;
        pollfd descriptor{socket, POLLIN, 0};
        while ((end.empty() || reply.find(end) == std::string::npos) && ::poll(&descriptor, 1, 10000) > 0 &&
               ::recv(socket, &byte, 1, 0) == 1) {
            reply += byte;
        }
        return reply;
    }

    struct RawRequest {
        std::string source; // the loopback address it comes from
        std::string text;
    };

    // Sends each request on a connection of its own, all before any answer is read, so that
    // they come as fast as a client can send them; answers the replies in the same order.
    std::vector<std::string> Burst(const std::vector<RawRequest>& requests) const
    {
        // All connections stay open until every reply has been read, so every request reaches the
        // server before any answer is awaited.
        std::vector<UniqueFd> connections;
        for (const auto& request : requests) {
            connections.emplace_back(Connect(request.source));
            EXPECT_EQ(::send(connections.back().Get(), request.text.data(), request.text.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(request.text.size()));
        }
        std::vector<std::string> replies;
        // Replies are read in sending order; later ones wait in their socket buffers meanwhile.
        for (const auto& connection : connections) {
            replies.push_back(ReadAll(connection.Get()));
        }
        return replies;
    }

    // Worker ids are taken before the signal; SIGTERM must give exit code 0, and each of those
    // workers must be gone within 10 s.
    void ExpectStopsCleanly()
    {
        const auto workers = m_run->GetLiveWorkers();
        m_run->Signal(SIGTERM);
        EXPECT_EQ(m_run->WaitForExit(), 0) << m_run->Log();
        for (const uint32_t worker : workers) {
            EXPECT_TRUE(WaitUntil([&] { return !ProcessExists(worker); }, 10000)) << worker;
        }
    }

    std::unique_ptr<SupervisorRun> m_run;
};

// An absent body is not compared; json selects the expected Content-Type.
struct EndpointCase {
    const char* name;
    std::vector<std::string> options; // before the URL
    std::string path;
    int status;
    std::string reason;
    std::optional<std::string> body;
    bool json;
    bool anyOrigin; // readable by pages of other origins: open requests only
};

TEST_F(ControlInterfaceTest, EveryEndpointAnswersAsListed)
{
    StartSupervisor(settings());
    const std::vector<std::string> basic{"-u", "ops:secret"};
    const std::vector<std::string> form{"--data-raw", kForm};
    const std::string wrongLevel = "Parameter logLevel has wrong value (0-5)";
    // Several refusals use "ERROR" as the reason phrase, and the log-level errors carry their
    // message in the reason phrase with an empty body.
    const EndpointCase cases[] = {
        {"health", {}, "/healthCheck", 200, "OK", {}, true, true},
        {"health with a query", {}, "/healthCheck?x=1", 200, "OK", {}, true, true},
        {"name with other case", {}, "/HealthCheck", 404, "ERROR", "", false, false},
        {"name with a slash", {}, "/healthCheck/", 404, "ERROR", "", false, false},
        {"unknown", {}, "/nothing", 404, "ERROR", "", false, false},
        {"republisher off",
         {},
         "/LaunchRepublisher?rtmp-url=rtmp://h/a",
         403,
         "ERROR",
         "Republishing switched off!",
         false,
         true},
        {"repackager off", basic, "/LaunchRepackager", 403, "Forbidden", "Repackaging is switched off", false, false},
        {"log level 3", basic, "/logLevelChange?logLevel=3", 200, "OK", "", false, false},
        {"log level 6", basic, "/logLevelChange?logLevel=6", 400, wrongLevel, "", false, false},
        {"log level abc", basic, "/logLevelChange?logLevel=abc", 400, wrongLevel, "", false, false},
        {"log level missing", basic, "/logLevelChange", 400, "Missing Parameter logLevel", "", false, false},
        {"log level back to 2", basic, "/logLevelChange?logLevel=2", 200, "OK", "", false, false},
        {"connection details", basic, "/connDetails", 200, "OK", {}, true, false},
        {"connection details refused", {}, "/connDetails", 401, "Unauthorized", "", false, false},
        {"POST health", form, "/healthCheck", 200, "OK", {}, true, false},
        {"POST unknown", form, "/nothing", 404, "ERROR", "", false, false},
        {"POST user name only", {"--data-raw", "username=ops"}, "/quit", 403, "ERROR", "", false, false},
    };
    for (const auto& c : cases) {
        const CurlAnswer answer = Get(c.path, c.options);
        EXPECT_EQ(answer.exitCode, 0) << c.name;
        EXPECT_EQ(answer.status, c.status) << c.name;
        EXPECT_EQ(answer.reason, c.reason) << c.name;
        if (c.body) {
            EXPECT_EQ(answer.body, *c.body) << c.name;
        }
        // Every answer is marked nosniff; only open requests allow any origin.
        EXPECT_EQ(answer.Header("Content-Type"), c.json ? "application/json" : "text/plain") << c.name;
        EXPECT_EQ(answer.Header("X-Content-Type-Options"), "nosniff") << c.name;
        EXPECT_EQ(answer.Header("Access-Control-Allow-Origin"), c.anyOrigin ? "*" : "") << c.name;
        // Counting the lower-case header name shows it is absent, not merely empty.
        EXPECT_EQ(answer.headers.count("access-control-allow-origin"), c.anyOrigin ? 1u : 0u) << c.name;
    }
    // The two running workers give two entries.
    const Json::Value details = parse(GetAuthorised("/connDetails").body);
    ASSERT_TRUE(details.isArray());
    EXPECT_EQ(details.size(), 2u);
    ExpectStopsCleanly();
}

TEST_F(ControlInterfaceTest, HealthReportDescribesTheRunningWorkers)
{
    StartSupervisor(settings());
    const auto workers = m_run->GetLiveWorkers();
    const CurlAnswer answer = Get("/healthCheck");
    // Members in sorted order, one per line, tab-indented.
    size_t at = 0;
    // Each key is searched from where the previous one was found, so this checks both the "\n\t"
    // indentation and the sorted order.
    for (const char* key : {"\"coreCount\"", "\"cores\"", "\"health_check_stats\"", "\"type\""}) {
        const size_t next = answer.body.find(std::string("\n\t") + key, at);
        ASSERT_NE(next, std::string::npos) << key << "\n" << answer.body;
        at = next;
    }
    const Json::Value report = parse(answer.body);
    EXPECT_EQ(report["coreCount"].asUInt(), workers.size());
    ASSERT_EQ(report["cores"].size(), workers.size());
    std::set<uint32_t> reported;
    for (const auto& core : report["cores"]) {
        const uint32_t pid = core["PID"].asUInt();
        reported.insert(pid);
        // A /proc entry shows the reported PID belongs to a live process on this machine.
        EXPECT_TRUE(fs::exists("/proc/" + std::to_string(pid))) << pid;
        EXPECT_GT(core["memory_usage"].asUInt64(), 0u);
    }
    EXPECT_EQ(reported, std::set<uint32_t>(workers.begin(), workers.end()));
    const Json::Value& stats = report["health_check_stats"]["aggregate_stats"];
    // getMemberNames returns names in sorted order, which is why the list is sorted.
    EXPECT_EQ(stats.getMemberNames(),
              (std::vector<std::string>{"avgTransferTime", "cpu_usage", "enqueuedTransfers", "killedZombieCount",
                                        "memory_usage", "totalCoreLaunches", "totalHandledConnections", "ws_count"}));
    EXPECT_GT(stats["memory_usage"].asDouble(), 0.0);
    // Two launches are exactly the two workers the settings require.
    EXPECT_EQ(stats["totalCoreLaunches"].asUInt(), 2u);
    EXPECT_FALSE(report.isMember("zombieDetails"));
    ExpectStopsCleanly();
}

TEST_F(ControlInterfaceTest, ALogLevelReachesEveryWorkersLog)
{
    // Workers log to their own files (-l), flushed every second.
    StartSupervisor(settings(kCredentials + "[Logging]\nlogFlushInterval=1\n"), {"-b", "-l"});
    const auto workers = m_run->GetLiveWorkers();
    // The first change lets trace records through; the second command is then logged at trace
    // by each worker as it arrives.
    ASSERT_EQ(GetAuthorised("/logLevelChange?logLevel=0").status, 200);
    // This second command is logged at trace by each worker as it arrives.
    ASSERT_EQ(GetAuthorised("/logLevelChange?logLevel=0").status, 200);
    for (const uint32_t worker : workers) {
        // Worker log files start with this prefix; rfind at 0 tests for it, and only the first
        // matching file is read.
        const std::string prefix = "CalvaneCoreLog_" + std::to_string(worker) + "_";
        EXPECT_TRUE(WaitUntil(
            [&] {
                for (const auto& entry : fs::directory_iterator(m_run->GetFolder())) {
                    if (entry.path().filename().string().rfind(prefix, 0) == 0) {
                        std::ifstream file(entry.path());
                        std::stringstream text;
                        text << file.rdbuf();
                        return text.str().find("(trace) : Command received TCommCommand::kChangeLogLevel") !=
                               std::string::npos;
                    }
                }
                return false;
            },
            10000))
            << worker;
    }
    ExpectStopsCleanly();
    EXPECT_TRUE(m_run->WaitForLog("(trace) : Got a incoming get request for logLevelChange", 0)) << "flushed at the end";
}

TEST_F(ControlInterfaceTest, TerminateCoreEndsThatWorker)
{
    StartSupervisor(settings());
    const uint32_t ended = m_run->GetLiveWorkers().front();
    EXPECT_EQ(Post("/terminateCore", kForm + "&PID=" + std::to_string(ended)).status, 200);
    EXPECT_TRUE(WaitUntil([&] { return !ProcessExists(ended); }, 10000));
    for (const auto& core : HealthReport()["cores"]) {
        EXPECT_NE(core["PID"].asUInt(), ended);
    }
    ExpectStopsCleanly();
}

TEST_F(ControlInterfaceTest, KillZombiesEndsStalledWorkersAndCountsThemOnce)
{
    StartSupervisor(settings(kCredentials, "TerminateZombieDuration=100"));
    const uint32_t stalled = m_run->GetLiveWorkers().front();
    ::kill(static_cast<pid_t>(stalled), SIGSTOP);
    // SIGSTOP freezes the worker without ending it, so it stops answering and comes to be reported
    // as a zombie; up to 20 s is allowed for that.
    ASSERT_TRUE(WaitUntil([&] { return HealthReport()["zombieDetails"].size() == 1; }, 20000)) << m_run->Log();
    EXPECT_EQ(HealthReport()["zombieDetails"][0]["PID"].asUInt(), stalled);
    EXPECT_EQ(Post("/killZombies", kForm).status, 200);
    EXPECT_TRUE(WaitUntil([&] { return !ProcessExists(stalled); }, 10000));
    // A second request after the process has gone must not add to the count.
    EXPECT_EQ(Post("/killZombies", kForm).status, 200);
    const Json::Value stats = HealthReport()["health_check_stats"]["aggregate_stats"];
    EXPECT_EQ(stats["killedZombieCount"].asUInt(), 1u) << "the ended zombie is not counted again";
    ExpectStopsCleanly();
}

TEST_F(ControlInterfaceTest, QuitNeedsTheCredentialsAndAnswersBeforeTheStop)
{
    StartSupervisor(settings());
    const CurlAnswer refused = Get("/quit");
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.Header("WWW-Authenticate"), "Basic realm=\"CalvaneMaster\"");
    // A wrong password is also 401, and the supervisor keeps running.
    EXPECT_EQ(Get("/quit", {"-u", "ops:secret1"}).status, 401);
    EXPECT_EQ(Get("/healthCheck").status, 200) << "still running";
    // A zero-length wait finds no exit yet, which the run reports as -1.
    EXPECT_EQ(m_run->WaitForExit(0), -1);

    const auto workers = m_run->GetLiveWorkers();
    // The answer reaches curl whole (exit code 0, status 200) even though the supervisor stops
    // afterwards.
    const CurlAnswer quit = GetAuthorised("/quit");
    EXPECT_EQ(quit.exitCode, 0);
    EXPECT_EQ(quit.status, 200);
    EXPECT_EQ(m_run->WaitForExit(), 0) << m_run->Log();
    for (const uint32_t worker : workers) {
        EXPECT_TRUE(WaitUntil([&] { return !ProcessExists(worker); }, 10000)) << worker;
    }
    // No child processes remain, so every worker was reaped.
    EXPECT_TRUE(m_run->GetChildren().empty());
}

// The requests that the refused-credentials lines of the log tell of.
uint64_t refusedCredentialsTold(const std::string& log)
{
    // Sums the number after each occurrence; strtoull stops at the first non-digit, so lines
    // reporting 3 and 17 add up to 20.
    const std::string refusedLine = "Control requests refused for their credentials: ";
    uint64_t told = 0;
    for (size_t at = log.find(refusedLine); at != std::string::npos; at = log.find(refusedLine, at + 1)) {
        told += std::strtoull(log.c_str() + at + refusedLine.size(), nullptr, 10);
    }
    return told;
}

// A page in an operator's browser may post guesses: each is refused, and the log tells how
// many came, at most once a second and without what they carried; the count of the last ones
// comes within about a second, although no further guess follows. (Two guesses from each
// address: an address that guesses faster is slowed down, as the next test shows.)
TEST_F(ControlInterfaceTest, RefusedCredentialsAreLoggedOnceASecondWithoutTheGuess)
{
    StartSupervisor(settings());
    const std::string refusedLine = "Control requests refused for their credentials: ";
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) {
        const std::string guess = "Guess" + std::to_string(i);
        const std::string source = "127.0.0." + std::to_string(10 + i);
        EXPECT_EQ(Get("/quit", {"--interface", source, "--data-raw", "username=ops&password=" + guess}).status, 403);
        EXPECT_EQ(Get("/quit", {"--interface", source, "-u", "ops:" + guess}).status, 401);
    }
    // The first refusal is reported at once with a count of 1.
    EXPECT_TRUE(m_run->WaitForLog(refusedLine + "1 since the last such line", 0));
    // The counts must add up to all 20, including the last ones, which are told with no further
    // guess to trigger them.
    EXPECT_TRUE(WaitUntil([&] { return refusedCredentialsTold(m_run->Log()) >= 20; }, 10000)) << m_run->Log();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(refusedCredentialsTold(m_run->Log()), 20u);
    // One line a second at most, with a margin of two for the seconds the run spans.
    EXPECT_LE(m_run->CountInLog(refusedLine), static_cast<size_t>(seconds.count()) + 2);
    EXPECT_EQ(m_run->CountInLog("Guess"), 0u);
    EXPECT_EQ(Get("/healthCheck").status, 200) << "still running";
    ExpectStopsCleanly();
}

// Password guessing from one address, by Basic authorization and by form: past a few
// failures a second its requests that need credentials are answered 429 with Retry-After,
// whatever they carry; the open health report and other addresses are served as before, and
// the right pair gets in once the guessing stops. The log names the address, never a guess.
TEST_F(ControlInterfaceTest, PasswordGuessingIsSlowedDownPerAddress)
{
    StartSupervisor(settings());
    const std::string guesser = "127.0.0.1";
    const std::string host = "Host: 127.0.0.1\r\n";
    const std::string form = "username=ops&password=Guess7";
    // Requests are written by hand so a burst needs no curl start-up per request; the form's
    // Content-Length is taken from its size.
    const RawRequest basicGuess{guesser, "GET /quit HTTP/1.1\r\n" + host +
                                             "Authorization: Basic b3BzOkd1ZXNzNw==\r\n\r\n"}; // ops:Guess7
    const RawRequest formGuess{guesser, "POST /quit HTTP/1.1\r\n" + host +
                                            "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                            std::to_string(form.size()) + "\r\n\r\n" + form};
    const RawRequest health{guesser, "GET /healthCheck HTTP/1.1\r\n" + host + "\r\n"};
    const RawRequest otherAddress{"127.0.0.2", "GET /connDetails HTTP/1.1\r\n" + host +
                                                   "Authorization: Basic b3BzOnNlY3JldA==\r\n\r\n"}; // ops:secret
    std::vector<RawRequest> burst;
    // Eight rounds of Basic guess, form guess and health request from the guesser, then one
    // authorised request from another address: 25 requests in all.
    for (int i = 0; i < 8; ++i) {
        burst.insert(burst.end(), {basicGuess, formGuess, health});
    }
    burst.push_back(otherAddress);

    // The status line is the text up to the first CRLF.
    const auto status = [](const std::string& reply) { return reply.substr(0, reply.find("\r\n")); };
    bool basicSlowed = false;
    bool formSlowed = false;
    // Bursts until both kinds of guess were slowed: at once, unless a busy machine spreads a
    // burst over more time than the tries it allows.
    const auto bothKindsSlowed = [&] {
        const std::vector<std::string> replies = Burst(burst);
        for (size_t i = 0; i < burst.size(); ++i) {
            const std::string& text = burst[i].text;
            const std::string line = status(replies[i]);
            // Replies are sorted by the request that caused them: open and other-address requests
            // must be 200, a 429 marks which kind of guess was slowed, and any other guess reply
            // must be the usual refusal.
            if (text == health.text) {
                EXPECT_EQ(line, "HTTP/1.1 200 OK") << "open requests are never slowed";
            } else if (text == otherAddress.text) {
                EXPECT_EQ(line, "HTTP/1.1 200 OK") << "another address is not slowed";
            } else if (line == "HTTP/1.1 429 Too Many Requests") {
                EXPECT_NE(replies[i].find("\r\nRetry-After: 1\r\n"), std::string::npos) << replies[i];
                (text == basicGuess.text ? basicSlowed : formSlowed) = true;
            } else {
                EXPECT_EQ(line, text == basicGuess.text ? "HTTP/1.1 401 Unauthorized" : "HTTP/1.1 403 ERROR");
            }
        }
        return basicSlowed && formSlowed;
    };
    // WaitUntil repeats the burst for up to 30 s; the two flags keep their values across bursts.
    EXPECT_TRUE(WaitUntil(bothKindsSlowed, 30000))
        << "Basic guesses slowed: " << basicSlowed << ", form guesses slowed: " << formSlowed;
    EXPECT_TRUE(m_run->WaitForLog("Control requests from 127.0.0.1 are answered 429 for a moment", 0));

    // The guessing has stopped: the right pair gets in again.
    EXPECT_TRUE(WaitUntil([&] { return GetAuthorised("/connDetails").status == 200; }, 10000));
    EXPECT_EQ(m_run->CountInLog("Guess7"), 0u);
    ExpectStopsCleanly();
}

// A user name without a password, or a password without a user name, authorises nothing.
TEST_F(ControlInterfaceTest, HalfConfiguredCredentialsAreWarnedAboutAndAuthoriseNothing)
{
    // The two half configurations are a user name with an empty password, and a password with no
    // user name.
    for (const std::string& half : {std::string("username=ops\npassword=\n"), std::string("password=secret\n")}) {
        SCOPED_TRACE(half);
        StartSupervisor(settings("[authentication]\n" + half));
        EXPECT_TRUE(m_run->WaitForLog("Only one of the [authentication] username and password is configured", 0));
        // Either half alone is refused 403, by Basic and by form alike.
        EXPECT_EQ(Get("/quit", {"-u", "ops:"}).status, 403);
        EXPECT_EQ(Get("/quit", {"-u", ":secret"}).status, 403);
        EXPECT_EQ(Post("/quit", "username=ops&password=").status, 403);
        EXPECT_EQ(Post("/quit", "username=&password=secret").status, 403);
        EXPECT_EQ(Get("/healthCheck").status, 200) << "still running";
        ExpectStopsCleanly();
    }
}

TEST_F(ControlInterfaceTest, WithoutConfiguredCredentialsGuardedRequestsAreRefused)
{
    StartSupervisor(settings(""));
    EXPECT_TRUE(m_run->WaitForLog("No [authentication] username and password are configured", 0));
    // With nothing configured, even an empty pair, or a guarded request with no credentials, gets
    // 403 rather than a 401 challenge.
    EXPECT_EQ(Get("/quit", {"-u", ":"}).status, 403);
    EXPECT_EQ(Get("/connDetails").status, 403);
    EXPECT_EQ(Post("/quit", "username=&password=").status, 403);
    EXPECT_EQ(Get("/healthCheck").status, 200) << "still running";
    ExpectStopsCleanly();
}

TEST_F(ControlInterfaceTest, LimitsVerbsHostsAndSlowClients)
{
    StartSupervisor(settings());
    // PUT and HEAD (-I) are answered 405 with the allowed verbs.
    for (const std::vector<std::string>& verb : {std::vector<std::string>{"-X", "PUT"}, {"-I"}}) {
        const CurlAnswer answer = Get("/healthCheck", verb);
        EXPECT_EQ(answer.exitCode, 0) << verb[0];
        EXPECT_EQ(answer.status, 405) << verb[0];
        EXPECT_EQ(answer.Header("Allow"), "GET, POST") << verb[0];
    }
    // A 6 KiB header passes and a 20 KiB one gets 431, so the limit lies between the two.
    EXPECT_EQ(Get("/healthCheck", {"-H", "X-Padding: " + std::string(6 * 1024, 'a')}).status, 200);
    EXPECT_EQ(Get("/healthCheck", {"-H", "X-Padding: " + std::string(20 * 1024, 'a')}).status, 431);
    // A foreign Host is refused 400, while localhost with the control port is accepted.
    EXPECT_EQ(Get("/healthCheck", {"-H", "Host: elsewhere.example"}).status, 400);
    EXPECT_EQ(Get("/healthCheck", {"-H", "Host: localhost:" + std::to_string(m_run->GetControlPort())}).status, 200);
    // The body is 28 + 3 + 2100 = 2131 bytes, which is too large (413) although its credentials
    // are right.
    EXPECT_EQ(Post("/healthCheck", kForm + "&x=" + std::string(2100, 'x')).status, 413);

    // Half a request line on one connection does not hold up another client.
    const int slow = Connect();
    // Nine bytes of a request line are left hanging; another client must still be answered within
    // 5 s.
    ASSERT_EQ(::send(slow, "GET /heal", 9, MSG_NOSIGNAL), 9);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Get("/healthCheck").status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ::close(slow);

    // A body in two segments is read whole; a client that waits for leave gets it first.
    for (const bool waitsForLeave : {false, true}) {
        const int split = Connect();
        // Without Expect, the head carries the first 10 bytes of the body; with Expect:
        // 100-continue, it carries none.
        const std::string head = "POST /healthCheck HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                 std::to_string(kForm.size()) + (waitsForLeave ? "\r\nExpect: 100-continue" : "") +
                                 "\r\n\r\n" + (waitsForLeave ? "" : kForm.substr(0, 10));
        ASSERT_EQ(::send(split, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
        if (waitsForLeave) {
            // The server must send 100 Continue before it gets any of the body.
            EXPECT_EQ(ReadAll(split, "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
        } else {
            // The gap is the shape of the input: the rest comes as a segment of its own.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        // What is left is the whole form after Continue, or otherwise its remaining 18 bytes.
        const std::string rest = waitsForLeave ? kForm : kForm.substr(10);
        ASSERT_EQ(::send(split, rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()));
        const std::string reply = ReadAll(split);
        ::close(split);
        EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
        // A report with coreCount 2 shows the split body was read whole, credentials included.
        EXPECT_NE(reply.find("\"coreCount\" : 2"), std::string::npos) << reply;
    }
    ExpectStopsCleanly();
}

// Clients that connect and send nothing cannot lock the interface out, nor flood the log.
TEST_F(ControlInterfaceTest, IdleConnectionsDoNotLockTheInterfaceOut)
{
    StartSupervisor(settings());
    const std::string closingLine = "connections are open; closed the one idle longest";
    const auto start = std::chrono::steady_clock::now();
    std::vector<UniqueFd> idle;
    // 300 idle connections, none of which sends anything.
    for (int i = 0; i < 300; ++i) {
        idle.emplace_back(Connect());
    }
    // The new request must still be served despite the idle connections.
    const CurlAnswer health = Get("/healthCheck");
    EXPECT_EQ(health.exitCode, 0);
    EXPECT_EQ(health.status, 200);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);

    // The oldest was closed to make room.
    pollfd oldest{idle.front().Get(), POLLIN, 0};
    char byte = 0;
    // Readable with recv returning 0 or less means the server closed the connection.
    EXPECT_TRUE(::poll(&oldest, 1, 10000) > 0 && ::recv(oldest.fd, &byte, 1, 0) <= 0);
    // One line a second at most, each with its count.
    EXPECT_TRUE(m_run->WaitForLog(closingLine, 0));
    EXPECT_LE(m_run->CountInLog(closingLine), static_cast<size_t>(seconds.count()) + 2);
    idle.clear();
    ExpectStopsCleanly();
}

TEST_F(ControlInterfaceTest, AControlPortInUseStopsTheSupervisorAtStart)
{
    uint16_t port = 0;
    // The occupied port is held open for the rest of the test.
    const UniqueFd taken = ListenOnFreePort(port);
    ASSERT_NE(port, 0);
    m_run = std::make_unique<SupervisorRun>(kWorker, settings());
    m_run->UseWsPort(static_cast<uint16_t>(port + 1)); // the control port is the one below
    m_run->Start();
    // Exit code 1 is the failed start expected here.
    EXPECT_EQ(m_run->WaitForExit(), 1) << m_run->Log();
    EXPECT_TRUE(m_run->WaitForLog("Failed to AddListeningUrl for localhost. error = ", 0));
    EXPECT_TRUE(m_run->WaitForLog("Could not start http server at port=" + std::to_string(port) + ". Stopping the server", 0));
    EXPECT_TRUE(m_run->GetCoreIds().empty()) << "no worker launched";
}

// The stub writes its arguments one per line to args.<pid>; with the ticket "hold" it waits
// until the file "release" exists.
void writeRepackagerStub(const fs::path& folder)
{
    // The stub writes a temporary file and renames it, so a reader never sees a partial file. $4
    // is the ticket (after "-u", url and "-t"), and the hold loop gives up after 600 × 0.05 s = 30
    // s.
    const fs::path stub = folder / "Repackager";
    std::ofstream(stub) << "#!/bin/sh\n"
                           "dir=$(dirname \"$0\")\n"
                           "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$dir/args.$$.tmp\"\n"
                           "mv \"$dir/args.$$.tmp\" \"$dir/args.$$\"\n"
                           "if [ \"$4\" = hold ]; then\n"
                           "  i=0; while [ ! -e \"$dir/release\" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
                           "fi\n";
    // owner_all includes execute, so the supervisor can run the stub.
    fs::permissions(stub, fs::perms::owner_all);
}

std::vector<std::string> readLines(const fs::path& path)
{
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<fs::path> argumentFiles(const fs::path& folder)
{
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        // Temporary files are skipped so only complete argument lists are read.
        if (name.rfind("args.", 0) == 0 && name.find(".tmp") == std::string::npos) {
            files.push_back(entry.path());
        }
    }
    return files;
}

TEST_F(ControlInterfaceTest, TheRepackagerGetsItsArgumentsAndIsReaped)
{
    m_run = std::make_unique<SupervisorRun>(kWorker, settings(kCredentials, "AllowRepackagingCores=1"));
    const fs::path folder = m_run->GetFolder();
    writeRepackagerStub(folder);
    ASSERT_TRUE(m_run->StartRunning()) << m_run->Log();

    // A ticket with a double quote must reach the program unchanged, as one argument.
    const CurlAnswer launched = GetAuthorised("/LaunchRepackager?rtmp-url=rtmp://127.0.0.1/app&ticket=a\"b");
    EXPECT_EQ(launched.status, 200);
    EXPECT_EQ(launched.body, "OK");
    ASSERT_TRUE(WaitUntil([&] { return argumentFiles(folder).size() == 1; }, 10000));
    // The arguments expected are -u and the URL, -t and the ticket, -m and the supervisor's own
    // process id, then -b.
    EXPECT_EQ(readLines(argumentFiles(folder).front()),
              (std::vector<std::string>{"-u", "rtmp://127.0.0.1/app", "-t", "a\"b", "-m",
                                        std::to_string(m_run->GetPid()), "-b"}));
    EXPECT_EQ(GetAuthorised("/LaunchRepackager?rtmp-url=http://127.0.0.1/app&ticket=t").status, 400);

    // At most 16 at once; each is reaped when it ends.
    for (int i = 0; i < 16; ++i) {
        // Sixteen held stubs fill every slot.
        EXPECT_EQ(GetAuthorised("/LaunchRepackager?rtmp-url=rtmp://127.0.0.1/app&ticket=hold").status, 200) << i;
    }
    // A seventeenth launch while all are held is refused 503.
    const CurlAnswer busy = GetAuthorised("/LaunchRepackager?rtmp-url=rtmp://127.0.0.1/app&ticket=hold");
    EXPECT_EQ(busy.status, 503);
    // Creating the release file lets every held stub end.
    std::ofstream(folder / "release").put('\n');
    // 17 endings: the first stub and the 16 released ones.
    EXPECT_TRUE(m_run->WaitForLog("ended with exit code 0", 20000, 17)) << m_run->Log();
    EXPECT_TRUE(WaitUntil(
        [&] {
            const auto children = m_run->GetChildren();
            // Only the two workers remain as children and none is in state 'Z', so every
            // repackager was reaped.
            return children.size() == 2 && std::none_of(children.begin(), children.end(),
                                                        [](const ChildProcess& c) { return c.state == 'Z'; });
        },
        5000));

    fs::remove(folder / "Repackager");
    // With the program removed, the launch fails with 500 and a log line.
    const CurlAnswer missing = GetAuthorised("/LaunchRepackager?rtmp-url=rtmp://127.0.0.1/app&ticket=t");
    EXPECT_EQ(missing.status, 500);
    EXPECT_TRUE(m_run->WaitForLog("Failed to launch the repackager", 0));
    ExpectStopsCleanly();
}

} // namespace
