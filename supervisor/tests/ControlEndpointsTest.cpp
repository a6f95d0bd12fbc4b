// The control endpoints over workers whose state the test sets: who may ask what, the
// answers that depend on the workers' replies, and the counters.

#include "supervisor/CalvaneManager.h"

#include "platform/LogLevel.h"

#include "FakeClock.h"
#include "FakeCore.h"
#include "LogCapture.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <sstream>

using namespace NsSupervisor;

using NsTest::FakeCore;
using NsTest::FakeCorePtr;

namespace {

// Each Basic value goes with the form string after it, so the accepted pair and the guess can both
// be sent either way.
const std::string kBasicOpsSecret = "Basic b3BzOnNlY3JldA=="; // ops:secret
const std::string kFormOpsSecret = "username=ops&password=secret";
const std::string kBasicGuess = "Basic b3BzOkd1ZXNzNw=="; // ops:Guess7
const std::string kFormGuess = "username=ops&password=Guess7";

// With the defaults, the configured pair is the one kBasicOpsSecret and kFormOpsSecret carry;
// empty arguments give the unconfigured and half-configured cases.
MasterConfig testConfig(const std::string& user = "ops", const std::string& password = "secret")
{
    MasterConfig config;
    config.nWSBasePort = 1;
    config.nHealthCheckPort = 0; // a free port
    config.nCoreBasePort = 20000;
    config.nMinUnderloadedCores = 0;
    config.nMaxCalvaneCores = 8;
    config.szUserName = user;
    config.szPassword = password;
    return config;
}

const std::string kClient = "127.0.0.1";

// Requests carry kBasicOpsSecret unless told otherwise; pass "" to send no Authorization. All
// requests come from kClient unless rewrapped by from.
ControlRequest get(const std::string& target, const std::string& authorization = kBasicOpsSecret)
{
    return {"GET", target, authorization, "", kClient};
}

// POST requests carry no Authorization, so any credentials must be in the form body.
ControlRequest post(const std::string& target, const std::string& body)
{
    return {"POST", target, "", body, kClient};
}

// The request is taken by value, so the address is changed only on the returned copy.
ControlRequest from(ControlRequest request, const std::string& address)
{
    request.sourceAddress = address;
    return request;
}

// A parse failure records a test failure showing the text, but still returns what was parsed.
Json::Value parse(const std::string& text)
{
    Json::Value value;
    std::istringstream input(text);
    std::string errors;
    EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), input, &value, &errors)) << text;
    return value;
}

class ControlEndpointsTest : public testing::Test {
protected:
    // Tests that send logLevelChange may alter the log level; setting it back to 2 gives each test
    // the same starting level.
    ~ControlEndpointsTest() override { SetLogLevel(2); }

    // A manager holding workers with these process ids.
    std::vector<FakeCorePtr> MakePool(const MasterConfig& config, const std::vector<uint32_t>& pids)
    {
        // Each call replaces the manager, but m_made is never cleared here, so the returned vector
        // holds every core made so far.
        m_manager = std::make_unique<CCalvaneManager>(
            config,
            [this](int port) {
                auto core = std::make_shared<FakeCore>(port);
                // The process id is read from m_nextPid when the factory runs, which is why the
                // loop below sets it before each launch.
                core->process = std::make_shared<NsTest::FakeProcess>(m_nextPid);
                m_made.push_back(core);
                return core;
            },
            m_clock);
        for (const uint32_t pid : pids) {
            m_nextPid = pid;
            // Each launch calls the factory once, so pids {101, 202, 303} give three cores with
            // those ids, in that order.
            EXPECT_TRUE(m_manager->LaunchNewCore());
        }
        return m_made;
    }

    ControlResponse Ask(const ControlRequest& request) { return m_manager->HandleControlRequest(request); }

    FakeClock m_clock;
    uint32_t m_nextPid = 0;
    std::vector<FakeCorePtr> m_made;
    std::unique_ptr<CCalvaneManager> m_manager;
};

struct AccessCase {
    const char* name;
    std::string user;
    std::string password;
    ControlRequest request;
    unsigned status;
};

TEST_F(ControlEndpointsTest, OnlyTheConfiguredPairOpensTheGuardedRequests)
{
    // Guarded GETs with no Authorization, or a wrong one, get 401; wrong forms and unconfigured
    // credentials get 403; unknown paths get 404. The zero-byte case gives an explicit length of
    // 29 (12 characters, the zero byte, 16 more) so the byte stays inside the body, and the
    // request must still be refused.
    const AccessCase cases[] = {
        {"open GET", "ops", "secret", get("/healthCheck", ""), 200},
        {"open GET, nothing configured", "", "", get("/healthCheck", ""), 200},
        {"GET quit without authorization", "ops", "secret", get("/quit", ""), 401},
        {"GET connDetails, Basic pair", "ops", "secret", get("/connDetails"), 200},
        {"GET connDetails, password one longer", "ops", "secret", get("/connDetails", "Basic b3BzOnNlY3JldDE="), 401},
        {"GET connDetails, other scheme", "ops", "secret", get("/connDetails", "Bearer b3BzOnNlY3JldA=="), 401},
        {"GET logLevelChange, nothing configured", "", "", get("/logLevelChange?logLevel=2", "Basic Og=="), 403},
        {"GET LaunchRepackager without authorization", "ops", "secret", get("/LaunchRepackager", ""), 401},
        {"GET unknown endpoint", "ops", "secret", get("/nothing", ""), 404},
        {"POST form pair", "ops", "secret", post("/healthCheck", kFormOpsSecret), 200},
        {"POST user name only", "ops", "secret", post("/healthCheck", "username=ops"), 403},
        {"POST password one shorter", "ops", "secret", post("/healthCheck", "username=ops&password=secre"), 403},
        {"POST Basic is not a form", "ops", "secret", {"POST", "/healthCheck", kBasicOpsSecret, "", kClient}, 403},
        {"POST empty pair, nothing configured", "", "", post("/healthCheck", "username=&password="), 403},
        {"POST pair cut by a zero byte", "ops", "secret",
         post("/healthCheck", std::string("username=ops\0&password=secret", 29)), 403},
        {"POST unknown endpoint with the pair", "ops", "secret", post("/nothing", kFormOpsSecret), 404},
    };
    for (const auto& c : cases) {
        MakePool(testConfig(c.user, c.password), {});
        const ControlResponse response = Ask(c.request);
        EXPECT_EQ(response.status, c.status) << c.name;
        // Only a 401 carries the WWW-Authenticate challenge, and it is expected as the first
        // header.
        const bool challenged = !response.headers.empty() && response.headers[0].first == "WWW-Authenticate";
        EXPECT_EQ(challenged, c.status == 401) << c.name;
        EXPECT_FALSE(response.afterSent) << c.name;
    }
}

TEST_F(ControlEndpointsTest, LogLevelChangeAnswersWhetherEveryWorkerAcknowledged)
{
    const auto cores = MakePool(testConfig(), {101, 202, 303});
    cores[2]->zombie = true; // marked, not yet swept: it is sent nothing
    EXPECT_EQ(Ask(get("/logLevelChange?logLevel=3")).status, 200u);
    EXPECT_EQ(cores[0]->levels, std::vector<int>{3});
    EXPECT_EQ(cores[1]->levels, std::vector<int>{3});
    EXPECT_TRUE(cores[2]->levels.empty());

    cores[1]->acknowledgesLogLevel = false;
    // One worker refusing turns the answer into 500, and the body lists each refusing worker's
    // process id in pool order: 202 first, then "101 202" once the first worker refuses too.
    const ControlResponse refused = Ask(get("/logLevelChange?logLevel=1"));
    EXPECT_EQ(refused.status, 500u);
    EXPECT_EQ(refused.body, "No acknowledgement of the log level from the cores with PID 202");
    cores[0]->acknowledgesLogLevel = false;
    EXPECT_EQ(Ask(get("/logLevelChange?logLevel=1")).body,
              "No acknowledgement of the log level from the cores with PID 101 202");

    struct BadLevel {
        const char* target;
        const char* reason;
    };
    // Out-of-range, non-numeric and empty values share one reason; only a missing parameter has
    // its own.
    for (const BadLevel& bad : {BadLevel{"/logLevelChange?logLevel=6", "Parameter logLevel has wrong value (0-5)"},
                                BadLevel{"/logLevelChange?logLevel=abc", "Parameter logLevel has wrong value (0-5)"},
                                BadLevel{"/logLevelChange?logLevel=", "Parameter logLevel has wrong value (0-5)"},
                                BadLevel{"/logLevelChange", "Missing Parameter logLevel"}}) {
        const ControlResponse response = Ask(get(bad.target));
        EXPECT_EQ(response.status, 400u) << bad.target;
        EXPECT_EQ(response.reason, bad.reason) << bad.target;
        // Core 0 got level 3 once and level 1 twice, so a count still at 3 means no bad request
        // reached it.
        EXPECT_EQ(cores[0]->levels.size(), 3u) << "nothing sent for " << bad.target;
    }
}

TEST_F(ControlEndpointsTest, TerminateCoreEndsOnlyTheWorkerWithThatProcessId)
{
    const auto cores = MakePool(testConfig(), {101, 202});
    // Non-numeric, zero, unknown and missing PIDs are all answered 200 yet end nothing, as the
    // unchanged count of two shows.
    for (const char* body : {"PID=abc", "PID=0", "PID=999", ""}) {
        EXPECT_EQ(Ask(post("/terminateCore", kFormOpsSecret + "&" + body)).status, 200u) << body;
    }
    EXPECT_EQ(m_manager->GetCores().size(), 2u);
    EXPECT_EQ(Ask(post("/terminateCore", kFormOpsSecret + "&PID=202")).status, 200u);
    EXPECT_EQ(cores[0]->terminations, 0);
    EXPECT_EQ(cores[1]->terminations, 1);
    ASSERT_EQ(m_manager->GetCores().size(), 1u);
    // The ended worker leaves GetCores at once, and the one left is the first core made.
    EXPECT_EQ(m_manager->GetCores()[0], cores[0]);
}

TEST_F(ControlEndpointsTest, KillZombiesCountsOnlyZombiesItEnded)
{
    MasterConfig config = testConfig();
    config.zombieTerminationTimeout = 1000; // the sweep leaves them to the request
    const auto cores = MakePool(config, {101, 202, 303});
    cores[0]->zombie = true;
    cores[1]->zombie = true;
    // The sweep moves the two marked cores into the zombie list.
    m_manager->MaintainPool();
    ASSERT_EQ(m_manager->GetZombies().size(), 2u);
    // From here on this zombie survives every termination.
    cores[1]->endsWhenTerminated = false;
    EXPECT_EQ(Ask(post("/killZombies", kFormOpsSecret)).status, 200u);
    // The count follows the terminations: two after the first request, then one more on the
    // second, which only tries the zombie still alive (terminations 1 and 2).
    EXPECT_EQ(m_manager->GetKilledZombieCount(), 2u);
    // The first ended; the second is still alive and is tried again.
    EXPECT_EQ(Ask(post("/killZombies", kFormOpsSecret)).status, 200u);
    EXPECT_EQ(m_manager->GetKilledZombieCount(), 3u);
    EXPECT_EQ(cores[0]->terminations, 1);
    EXPECT_EQ(cores[1]->terminations, 2);
    // The health report shows the same counter; coreCount 1 is the one worker never marked.
    const Json::Value report = parse(*Ask(get("/healthCheck", "")).body);
    EXPECT_EQ(report["health_check_stats"]["aggregate_stats"]["killedZombieCount"].asUInt(), 3u);
    EXPECT_EQ(report["zombieDetails"].size(), 2u);
    EXPECT_EQ(report["coreCount"].asUInt(), 1u);
}

// A zombie's report is stale: it is listed on its own and left out of the sums, also while it
// is still in the core list between its marking and the next sweep.
TEST_F(ControlEndpointsTest, ZombiesStayOutOfTheAggregateCounts)
{
    MasterConfig config = testConfig();
    config.zombieTerminationTimeout = 1000;
    const auto cores = MakePool(config, {101, 202, 303});
    // Of these loads only core 0's 3 makes up ws_count: core 1 is swept as a zombie and core 2 is
    // marked, so 500 and 40 stay out of the sum.
    cores[0]->load = 3;
    cores[1]->load = 500;
    cores[2]->load = 40;
    cores[1]->zombie = true;
    m_manager->MaintainPool();
    ASSERT_EQ(m_manager->GetZombies().size(), 1u);
    cores[2]->zombie = true; // marked, not yet swept
    const Json::Value report = parse(*Ask(get("/healthCheck", "")).body);
    EXPECT_EQ(report["health_check_stats"]["aggregate_stats"]["ws_count"].asUInt(), 3u);
    EXPECT_EQ(report["zombieDetails"].size(), 1u);
    // The core list holds core 0 and the marked core 2; the swept core 1 appears only in
    // zombieDetails.
    EXPECT_EQ(report["cores"].size(), 2u);
}

TEST_F(ControlEndpointsTest, AnEmptyPoolReportsNoCoresAndNullDetails)
{
    MakePool(testConfig(), {});
    // The query string does not change the route.
    const ControlResponse health = Ask(get("/healthCheck?x=1", ""));
    EXPECT_EQ(health.status, 200u);
    EXPECT_TRUE(health.json);
    const Json::Value report = parse(*health.body);
    EXPECT_EQ(report["type"].asString(), "healthCheck");
    EXPECT_EQ(report["coreCount"].asUInt(), 0u);
    EXPECT_FALSE(report.isMember("cores"));
    EXPECT_FALSE(report.isMember("zombieDetails"));
    const Json::Value& stats = report["health_check_stats"]["aggregate_stats"];
    EXPECT_TRUE(stats["avgTransferTime"].isNull());
    // All eight aggregate members are present even with no cores; the average is null because
    // there is nothing to average.
    EXPECT_EQ(stats.getMemberNames().size(), 8u);
    const ControlResponse details = Ask(get("/connDetails"));
    EXPECT_EQ(details.status, 200u);
    // With no cores the details body is the JSON text null.
    EXPECT_EQ(details.body, "null");
}

TEST_F(ControlEndpointsTest, RepackagerRequestsAreCheckedBeforeAnyStart)
{
    MasterConfig config = testConfig();
    MakePool(config, {});
    // With repackaging switched off, the request is answered 403 whatever its parameters.
    const ControlResponse off = Ask(get("/LaunchRepackager?rtmp-url=rtmp://h/a&ticket=t"));
    EXPECT_EQ(off.status, 403u);
    EXPECT_EQ(off.reason, "Forbidden");
    EXPECT_EQ(off.body, "Repackaging is switched off");

    config.bAllowRepackagingCores = true;
    MakePool(config, {}); // no program folder: the program cannot be found
    struct Case {
        std::string target;
        unsigned status;
    };
    // Missing parameters, a non-rtmp scheme, a URL starting with a dash and a 1025-character
    // ticket are 400. An upper-case RTMPS scheme and a 1024-character ticket pass the checks and
    // fail only at launch with 500, so 1024 characters is the longest ticket accepted.
    const Case cases[] = {
        {"/LaunchRepackager", 400},
        {"/LaunchRepackager?rtmp-url=http://h/a&ticket=t", 400},
        {"/LaunchRepackager?rtmp-url=-x&ticket=t", 400},
        {"/LaunchRepackager?rtmp-url=rtmp://h/a&ticket=" + std::string(1025, 't'), 400},
        {"/LaunchRepackager?rtmp-url=rtmp://h/a&ticket=a%0Ab", 500}, // escapes stay as they are
        {"/LaunchRepackager?rtmp-url=RTMPS://h/a&ticket=" + std::string(1024, 't'), 500},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Ask(get(c.target)).status, c.status) << c.target;
    }
}

// Guesses from one address, by Basic authorization and by form alike, are answered 429 once
// they come too fast, whatever they carry; the open requests and other addresses are not held
// up, and the right pair gets in once that address's next try is due.
TEST_F(ControlEndpointsTest, GuessingIsSlowedDownPerAddress)
{
    // The stopped clock moves only when advanced, so every guess below lands at the same instant.
    StoppedClock clock;
    CCalvaneManager manager(
        testConfig(), [](int) -> CoreHandlerPtr { return nullptr; }, clock);
    NsTest::ScopedLogCapture log(2);
    const std::string guesser = "127.0.0.1";
    // kFailureBurst failures, alternating Basic (401) and form (403), use up this address's
    // allowance.
    for (int64_t i = 0; i < CCredentialThrottle::kFailureBurst; ++i) {
        const bool basic = i % 2 == 0;
        const ControlResponse refused =
            manager.HandleControlRequest(from(basic ? get("/quit", kBasicGuess) : post("/quit", kFormGuess), guesser));
        EXPECT_EQ(refused.status, basic ? 401u : 403u) << i;
    }
    struct Case {
        const char* name;
        ControlRequest request;
        unsigned status;
    };
    // Once throttled, even the right pair is 429, and the IPv4-mapped form counts as the same
    // address; open requests and another address are unaffected.
    const Case cases[] = {
        {"a guess by Basic", from(get("/quit", kBasicGuess), guesser), 429},
        {"a guess by form", from(post("/killZombies", kFormGuess), guesser), 429},
        {"the right pair by Basic", from(get("/connDetails"), guesser), 429},
        {"the right pair by form", from(post("/healthCheck", kFormOpsSecret), guesser), 429},
        {"the same address IPv4-mapped", from(get("/connDetails"), "::ffff:" + guesser), 429},
        {"the open health report", from(get("/healthCheck", ""), guesser), 200},
        {"the open republisher request (switched off)", from(get("/LaunchRepublisher", ""), guesser), 403},
        {"another address, the right pair", from(get("/connDetails"), "127.0.0.2"), 200},
        {"another address, a guess", from(post("/quit", kFormGuess), "127.0.0.2"), 403},
    };
    for (const auto& c : cases) {
        const ControlResponse response = manager.HandleControlRequest(c.request);
        EXPECT_EQ(response.status, c.status) << c.name;
        if (c.status == 429) {
            ASSERT_EQ(response.headers.size(), 1u) << c.name;
            EXPECT_EQ(response.headers[0], std::make_pair(std::string("Retry-After"), std::string("1"))) << c.name;
        }
    }
    // The spacing is converted from nanoseconds to the clock's milliseconds; advancing by it makes
    // the next try due, so the right pair gets in.
    clock.Advance(CCredentialThrottle::kFailureSpacingNanoseconds / 1000000);
    EXPECT_EQ(manager.HandleControlRequest(from(get("/connDetails"), guesser)).status, 200u);

    bool slowDownLogged = false;
    // No record may contain the guessed password, and one record must begin with the throttling
    // message.
    for (const auto& record : log->records()) {
        EXPECT_EQ(record.message.find("Guess7"), std::string::npos) << record.message;
        slowDownLogged |= record.message.find("Control requests from 127.0.0.1 are answered 429") == 0;
    }
    EXPECT_TRUE(slowDownLogged);
}

} // namespace
