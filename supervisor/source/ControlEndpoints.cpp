// The control endpoints. GET healthCheck and LaunchRepublisher are open, and only their answers
// are readable by pages of any origin; the other GET endpoints need the configured pair as
// HTTP Basic authorization, every POST needs it in its form body. Without a configured pair
// those requests are refused. An address that fails its credentials too often gets 429 for its
// requests that need them, until it may try again (CredentialThrottle.h).

#include "supervisor/CalvaneManager.h"
#include "supervisor/ControlAccess.h"
#include "supervisor/SystemQueries.h"

#include "platform/LogLevel.h"
#include "platform/LogSetup.h"
#include "platform/LogText.h"
#include "platform/WinProcess.h"

#include <boost/log/trivial.hpp>

#include <chrono>
#include <cmath>
#include <limits>
#include <sstream>
#include <thread>

namespace NsSupervisor {

namespace {

// Slept inside Quit's afterSent callback before RequestStop begins the stop.
constexpr std::chrono::milliseconds kQuitPause{100};

ControlResponse answer(unsigned status, std::string reason, std::optional<std::string> body = std::nullopt)
{
    ControlResponse response;
    response.status = status;
    response.reason = std::move(reason);
    response.body = std::move(body);
    return response;
}

ControlResponse jsonAnswer(std::string text)
{
    ControlResponse response = answer(200, "OK", std::move(text));
    response.json = true;
    return response;
}

// The answer of an open request, for pages of any origin.
ControlResponse openAnswer(ControlResponse response)
{
    response.anyOrigin = true;
    return response;
}

std::string parameter(const QueryParameters& parameters, const std::string& key)
{
    const auto found = parameters.find(key);
    return found == parameters.end() ? std::string() : found->second;
}

// 0 when the worker has no process. TerminateCore never searches for PID 0, so such a worker
// cannot be matched.
uint32_t processIdOf(const CoreHandlerPtr& core)
{
    const auto process = core->GetProcess();
    return process ? process->GetProcessId() : 0;
}

// The GET endpoints that need HTTP Basic credentials. healthCheck and LaunchRepublisher are
// absent, so they stay open.
bool needsBasicCredentials(const std::string& endpoint)
{
    return endpoint == "LaunchRepackager" || endpoint == "logLevelChange" || endpoint == "quit" ||
           endpoint == "connDetails";
}

} // namespace

ControlResponse CCalvaneManager::HandleControlRequest(const ControlRequest& request)
{
    // Every method other than POST, HEAD included, is handled as a GET.
    return request.method == "POST" ? HandlePost(request) : HandleGet(request);
}

ControlResponse CCalvaneManager::HandleGet(const ControlRequest& request)
{
    const std::string endpoint = EndpointName(request.target);
    BOOST_LOG_TRIVIAL(trace) << "Got a incoming get request for " << LogText(endpoint);
    const ScopedTimer timer("Handling request for " + LogText(endpoint));
    const QueryParameters parameters = ParseQueryW(QueryOf(request.target));
    if (needsBasicCredentials(endpoint)) {
        // The throttle is asked first, so an address in its slow-down gets 429 before its
        // credentials are checked or counted.
        if (auto slowed = SlowDownGuessing(request.sourceAddress)) {
            return std::move(*slowed);
        }
        // With no configured pair the request still counts as a failed attempt, so repeated tries
        // are throttled the same way.
        if (!HasControlCredentials(m_config)) {
            RefuseCredentials(request.sourceAddress);
            return answer(403, "Forbidden", "No control credentials are configured");
        }
        if (!IsAuthorizedBasic(request.authorization, m_config)) {
            RefuseCredentials(request.sourceAddress);
            ControlResponse refused = answer(401, "Unauthorized");
            // The challenge header makes browsers prompt for the pair.
            refused.headers.emplace_back("WWW-Authenticate", "Basic realm=\"CalvaneMaster\"");
            return refused;
        }
    }
    if (endpoint == "healthCheck") {
        return openAnswer(SendHealthCheck());
    }
    if (endpoint == "LaunchRepublisher") {
        if (!m_config.bAllowRepublishingCores) {
            return openAnswer(answer(403, "ERROR", "Republishing switched off!"));
        }
        return openAnswer(
            answer(200, "OK", "Already have a republishing core for " + parameter(parameters, "rtmp-url")));
    }
    if (endpoint == "LaunchRepackager") {
        return StartRepackager(parameters);
    }
    if (endpoint == "logLevelChange") {
        return ChangeLogLevels(parameters);
    }
    if (endpoint == "quit") {
        return Quit();
    }
    if (endpoint == "connDetails") {
        return SendConnectionDetails();
    }
    return answer(404, "ERROR");
}

ControlResponse CCalvaneManager::HandlePost(const ControlRequest& request)
{
    const std::string endpoint = EndpointName(request.target);
    BOOST_LOG_TRIVIAL(trace) << "Got a incoming POST request for " << LogText(endpoint);
    // The body is cut at its first NUL byte. Without one, find returns npos and the whole body is
    // used.
    const std::string_view body(request.body.data(), std::min(request.body.find('\0'), request.body.size()));
    const QueryParameters parameters = ParseQuery(body);
    // Unlike GET, every POST goes through the throttle and needs the pair, healthCheck included,
    // and its answer lacks anyOrigin.
    if (auto slowed = SlowDownGuessing(request.sourceAddress)) {
        return std::move(*slowed);
    }
    // The pair comes from the form fields username and password; a missing field is refused like a
    // wrong one.
    if (!IsAuthorizedRequest(parameters, m_config)) {
        RefuseCredentials(request.sourceAddress);
        return answer(403, "ERROR");
    }
    if (endpoint == "healthCheck") {
        return SendHealthCheck();
    }
    if (endpoint == "quit") {
        return Quit();
    }
    if (endpoint == "terminateCore") {
        TerminateCore(parameters);
        return answer(200, "OK");
    }
    if (endpoint == "killZombies") {
        KillZombies();
        return answer(200, "OK");
    }
    return answer(404, "ERROR");
}

// Builds the report under m_poolMutex from each worker's status, summing cpu_usage, memory_usage
// and load over non-zombie workers only. Totals are clamped to UINT32_MAX to fit Json::UInt.
// memory_usage becomes the sum times 100 over GetTotalMemoryKB, so 2,000,000 over 8,000,000 gives
// 25. avgTransferTime is m_transferTimeTotal over m_handledTransfers, so 300 ms over 3 gives 100.
// Either ratio is NaN when its divisor is 0.
ControlResponse CCalvaneManager::SendHealthCheck()
{
    Json::Value report(Json::objectValue);
    report["type"] = "healthCheck";
    uint64_t cpuUsage = 0;
    uint64_t memoryUsage = 0;
    uint64_t load = 0;
    {
        std::lock_guard<std::recursive_mutex> pool(m_poolMutex);
        report["coreCount"] = static_cast<Json::UInt>(m_cores.size());
        // The sums are those of the serving workers' statuses, each a single sample of its
        // process; zombies are listed on their own and left out, since their reports are stale.
        if (!m_cores.empty()) {
            Json::Value& cores = report["cores"] = Json::Value(Json::arrayValue);
            for (const auto& core : m_cores) {
                const Json::Value status = core->GetStatusJson(false);
                if (!core->IsZombie()) {
                    cpuUsage += status["cpu_usage"].asUInt();
                    memoryUsage += status["memory_usage"].asUInt64();
                    load += core->GetLoad();
                }
                cores.append(status);
            }
        }
        if (!m_zombies.empty()) {
            Json::Value& zombies = report["zombieDetails"] = Json::Value(Json::arrayValue);
            for (const auto& zombie : m_zombies) {
                zombies.append(zombie->GetStatusJson(true));
            }
        }
    }
    const uint64_t totalMemory = GetTotalMemoryKB();
    const uint64_t handled = m_handledTransfers.load();
    Json::Value& stats = report["health_check_stats"]["aggregate_stats"];
    stats["cpu_usage"] = static_cast<Json::UInt>(std::min<uint64_t>(cpuUsage, UINT32_MAX));
    stats["memory_usage"] = totalMemory == 0 ? std::numeric_limits<double>::quiet_NaN()
                                             : static_cast<double>(memoryUsage) * 100 / static_cast<double>(totalMemory);
    stats["ws_count"] = static_cast<Json::UInt>(std::min<uint64_t>(load, UINT32_MAX));
    stats["killedZombieCount"] = static_cast<Json::UInt>(std::min<uint64_t>(GetKilledZombieCount(), UINT32_MAX));
    stats["totalHandledConnections"] = static_cast<Json::UInt>(std::min<uint64_t>(handled, UINT32_MAX));
    stats["avgTransferTime"] = handled == 0 ? std::numeric_limits<double>::quiet_NaN()
                                            : static_cast<double>(m_transferTimeTotal.load()) / static_cast<double>(handled);
    // A negative count is reported as 0.
    stats["enqueuedTransfers"] = static_cast<Json::UInt>(std::max(m_enqueuedTransfers.load(), 0));
    stats["totalCoreLaunches"] = static_cast<Json::UInt>(std::max<int64_t>(m_coreLaunches.load(), 0));
    // Written with a default StreamWriterBuilder, not the compact writer that connDetails uses.
    ControlResponse response = jsonAnswer(Json::writeString(Json::StreamWriterBuilder(), report));
    BOOST_LOG_TRIVIAL(trace) << "Sent the healthcheck response";
    return response;
}

// Accepts levels 0 to 5 only. The supervisor's own level is set first and stays set even when
// workers fail. Each non-zombie worker is then asked in turn, and the PIDs of those that gave no
// acknowledgement are listed space-separated in the 500 answer, such as "412 977".
ControlResponse CCalvaneManager::ChangeLogLevels(const QueryParameters& parameters)
{
    const auto value = parameters.find("logLevel");
    if (value == parameters.end()) {
        return answer(400, "Missing Parameter logLevel");
    }
    const auto level = ReadLeadingUnsigned(value->second);
    if (!level || *level > 5) {
        return answer(400, "Parameter logLevel has wrong value (0-5)");
    }
    SetLogLevel(static_cast<int>(*level));
    // Sent outside the pool lock: a worker that does not answer delays only this request.
    std::string unacknowledged;
    for (const auto& core : GetCores()) {
        if (core->IsZombie()) {
            continue;
        }
        if (!core->ChangeLogLevel(static_cast<int>(*level))) {
            // Appended piece by piece: a literal in front of a temporary string makes GCC 12's
            // optimised builds warn about an overlapping copy that cannot happen.
            if (!unacknowledged.empty()) {
                unacknowledged += ' ';
            }
            unacknowledged += std::to_string(processIdOf(core));
        }
    }
    if (!unacknowledged.empty()) {
        BOOST_LOG_TRIVIAL(warning) << "No acknowledgement of log level " << *level << " from the cores with PID "
                                   << unacknowledged;
        return answer(500, "ERROR", "No acknowledgement of the log level from the cores with PID " + unacknowledged);
    }
    return answer(200, "OK");
}

ControlResponse CCalvaneManager::SendConnectionDetails()
{
    Json::Value details; // null while there is no core
    // Read outside the pool lock: a worker whose report lock is held up delays only this request.
    for (const auto& core : GetCores()) {
        details.append(core->GetConnectionDetails());
    }
    std::ostringstream text;
    {
        // One compact writer serves all requests, so each write is serialised.
        std::lock_guard<std::mutex> writer(m_writerMutex);
        m_compactWriter->write(details, &text);
    }
    return jsonAnswer(text.str());
}

// Checks run in order: the repackaging switch, then the URL, then the ticket, and only a request
// passing all three reaches LaunchRepackager. kFailed ends in the 500 answer below.
ControlResponse CCalvaneManager::StartRepackager(const QueryParameters& parameters)
{
    if (!m_config.bAllowRepackagingCores) {
        return answer(403, "Forbidden", "Repackaging is switched off");
    }
    const std::string url = parameter(parameters, "rtmp-url");
    const std::string ticket = parameter(parameters, "ticket");
    if (!IsRepackagerUrl(url)) {
        return answer(400, "Bad Request", "The rtmp-url must be an rtmp, rtmps or rtmpt URL");
    }
    if (!IsRepackagerTicket(ticket)) {
        return answer(400, "Bad Request", "The ticket must be at most 1024 characters without control characters");
    }
    switch (LaunchRepackager(url, ticket)) {
    case RepackagerStart::kStarted:
        return answer(200, "OK", "OK");
    case RepackagerStart::kTooMany:
        return answer(503, "Service Unavailable", "Too many repackagers are running");
    case RepackagerStart::kFailed:
        break;
    }
    return answer(500, "ERROR", "The repackager could not be started");
}

// Answers 200 from inside the handler and leaves RequestStop, which stops the control server, to
// afterSent after kQuitPause.
ControlResponse CCalvaneManager::Quit()
{
    ControlResponse response = answer(200, "OK");
    response.afterSent = [this] {
        std::this_thread::sleep_for(kQuitPause);
        RequestStop();
    };
    return response;
}

// A missing, unreadable or zero PID does nothing. A matched worker is killed at once and dropped
// from m_cores without being added to m_zombies or m_stoppedWorkers. The caller answers 200
// whether or not a worker matched.
void CCalvaneManager::TerminateCore(const QueryParameters& parameters)
{
    const uint32_t pid = ReadLeadingUnsigned(parameter(parameters, "PID")).value_or(0);
    if (pid == 0) {
        return;
    }
    std::lock_guard<std::recursive_mutex> pool(m_poolMutex);
    const auto core = std::find_if(m_cores.begin(), m_cores.end(),
                                   [pid](const CoreHandlerPtr& candidate) { return processIdOf(candidate) == pid; });
    if (core != m_cores.end()) {
        (*core)->Terminate(true);
        m_cores.erase(core);
    }
}

// Kills each zombie still alive and counts it in m_killedZombies. Dead zombies are not counted,
// and every zombie stays listed in m_zombies.
void CCalvaneManager::KillZombies()
{
    std::lock_guard<std::recursive_mutex> pool(m_poolMutex);
    for (const auto& zombie : m_zombies) {
        if (zombie->IsAlive()) {
            zombie->Terminate(true);
            ++m_killedZombies;
        }
    }
}

RepackagerStart CCalvaneManager::LaunchRepackager(const std::string& url, const std::string& ticket)
{
    return m_repackagers.Launch(url, ticket);
}

bool CCalvaneManager::LaunchRepublisher(const std::string&, const std::string&)
{
    return false;
}

bool CCalvaneManager::OnRepublisherExited(const std::string&)
{
    return false;
}

void CCalvaneManager::LogRefusedCredentials()
{
    // What was sent stays out of the log: it may be a mistyped password.
    if (const auto refused = m_refusedCredentials.Count()) {
        WriteRefusedCredentialsLine(*refused);
    }
}

void CCalvaneManager::WriteRefusedCredentialsLine(uint64_t refused)
{
    BOOST_LOG_TRIVIAL(warning) << "Control requests refused for their credentials: " << refused
                               << " since the last such line";
}

void CCalvaneManager::WriteSlowedGuessingLine(uint64_t slowed)
{
    BOOST_LOG_TRIVIAL(warning) << "Control requests are answered 429 for a moment after repeated failed credentials ("
                               << slowed << " such slow-downs since the last such line)";
}

// wait is in nanoseconds, and Retry-After rounds it up to whole seconds: 1,200,000,000 gives 2 and
// 1 gives 1, so the advised wait is never shorter than the real one.
std::optional<ControlResponse> CCalvaneManager::SlowDownGuessing(const std::string& sourceAddress)
{
    const auto wait = m_credentialThrottle.WaitBeforeCheck(sourceAddress);
    if (!wait) {
        return std::nullopt;
    }
    constexpr int64_t kSecond = 1'000'000'000;
    ControlResponse slowed = answer(429, "Too Many Requests", "Too many failed credentials, try again in a moment");
    slowed.headers.emplace_back("Retry-After", std::to_string((*wait + kSecond - 1) / kSecond));
    return slowed;
}

// Every refusal is counted for the log and for the address's throttle. The slow-down line is
// considered only when CountFailure returns true.
void CCalvaneManager::RefuseCredentials(const std::string& sourceAddress)
{
    LogRefusedCredentials();
    if (!m_credentialThrottle.CountFailure(sourceAddress)) {
        return;
    }
    if (const auto slowed = m_slowedGuessing.Count()) {
        BOOST_LOG_TRIVIAL(warning) << "Control requests from " << sourceAddress
                                   << " are answered 429 for a moment after repeated failed credentials (" << *slowed
                                   << " such slow-downs since the last such line)";
    }
}

// The same comparison that the username and password form fields of POST requests go through.
bool CCalvaneManager::CheckCredentials(const std::string& user, const std::string& password) const
{
    return IsConfiguredPair(user, password, m_config);
}

} // namespace NsSupervisor
