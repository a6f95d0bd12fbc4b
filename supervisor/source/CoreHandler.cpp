/*
 * Launches and watches one worker process and hands it accepted sockets. The constructor creates a
 * new shared report area under a fresh id. It then starts the program, passing one end of a
 * command pipe as a child descriptor, with arguments naming the port, the id and the supervisor
 * process. Health comes from reports the worker writes into that area, read through CCoreHealth;
 * readiness needs both a first report and a connected pipe. Transfers wait for readiness, send the
 * socket over the pipe and record the outcome. Failed sends or a failing health check mark the
 * handler a zombie, after which no transfers or log level changes are sent.
 */
#include "supervisor/CoreHandler.h"

#include "supervisor/CoreHealth.h"
#include "supervisor/MasterConfig.h"
#include "supervisor/SystemQueries.h"

#include "platform/CommPipe.h"
#include "platform/SharedMemory.h"
#include "platform/WinProcess.h"

#include <boost/log/trivial.hpp>
#include <json/reader.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <iomanip>
#include <optional>
#include <sstream>
#include <thread>

namespace NsSupervisor {

namespace {

constexpr const char* kCoreProgramName = "CalvaneCore";
// Readiness is polled in 20 ms steps until it is reached, the readiness timeout passes or the
// process ends.
constexpr std::chrono::milliseconds kReadinessPollStep{20};
constexpr uint32_t kForcedExitCode = 0xFFFFFFFFu;

// What a handle needs of the settings; copied, so a handle may outlive its manager.
struct CoreSettings {
    bool bypass;
    int64_t healthCheckIntervalMs;
    int64_t ackTimeoutMs;
    int64_t readinessTimeoutMs;
    int64_t maxConnections;
};

class CCalvaneCoreHandler : public ICalvaneCoreHandler {
public:
    CCalvaneCoreHandler(int port, const std::string& programFolder, const MasterConfig& config,
                        const ISupervisorClock& clock);
    ~CCalvaneCoreHandler() override;

    bool IsReady() override;
    int64_t GetAgeMs() override { return NanosecondsToMilliseconds(m_clock.SteadyNanoseconds() - m_launchTime); }
    int GetPort() override { return m_port; }
    Json::Value GetStatusJson(bool zombieView) override;
    uint32_t GetLoad() override { return m_health.GetLoad(); }
    void LogStatus() override;
    bool IsAlive() override;
    bool HasFailedTransfers() override { return m_health.GetFailedTransfers() != 0; }
    int64_t GetIdleTimeMs() override { return m_health.GetIdleTimeMs(); }
    std::shared_ptr<IProcess> GetProcess() override { return m_process; }
    void ReserveTransfer() override { m_health.ReserveTransfer(); }
    TransferResult SendTransferInformation(const SocketHandlerPtr& socket) override;
    bool IsRefusingTransfers() override { return m_health.IsRefusingSinceReport(); }
    bool ChangeLogLevel(int level) override;
    bool CheckProcess() override;
    bool IsZombie() override { return m_zombie.load(); }
    void MarkZombie() override;
    int64_t GetZombieAgeMs() override;
    bool ServesNoBrowser() override;
    void Terminate(bool force) override;
    std::string GetDescription() override;
    Json::Value GetConnectionDetails() override;
    void HealthCheck() override;
    bool HasBeenReady() override { return m_hasBeenReady.load(); }
    uint32_t GetExitCode() override;

private:
    bool CreateSharedObjects();
    bool Launch(const std::string& executablePath);
    bool WaitUntilReady(const std::string& socketText);
    // Reads the exit code once the process has ended; false while it runs.
    bool RecordExitIfEnded();

    const ISupervisorClock& m_clock;
    CoreSettings m_settings;
    std::string m_programFolder;
    std::string m_coreId;
    int64_t m_launchTime;
    int m_port;
    CCoreHealth m_health;
    std::shared_ptr<CSharedMemory> m_sharedMemory;
    std::unique_ptr<CCommPipe> m_commandPipe;
    std::shared_ptr<CWinProcess> m_process;
    // Set by the first IsReady that finds the worker ready; never cleared.
    std::atomic<bool> m_hasBeenReady{false};
    std::mutex m_zombieMutex;
    std::atomic<bool> m_zombie{false};
    // Stored together with m_zombieSinceTick under m_zombieMutex, and only by the first
    // MarkZombie.
    std::atomic<int64_t> m_zombieSince{0};
    std::atomic<uint64_t> m_zombieSinceTick{0}; // on the clock of the reports
    std::mutex m_exitMutex;
    // Empty until the process is seen to have ended; once set, it is kept.
    std::optional<uint32_t> m_exitCode;
};

std::string socketText(const SocketHandlerPtr& socket)
{
    // A missing socket or negative descriptor shows as 0; the number is right-aligned to six
    // characters.
    return Width6(static_cast<uint64_t>(socket ? std::max(socket->Get(), 0) : 0));
}

CCalvaneCoreHandler::CCalvaneCoreHandler(int port, const std::string& programFolder, const MasterConfig& config,
                                         const ISupervisorClock& clock)
    : m_clock(clock),
      m_settings{config.bBypassMode, config.healthCheckInterval, config.httpTimeout, config.readynessTimeout,
                 config.nMaxConnections},
      m_programFolder(programFolder), m_coreId(CreateUuidString()), m_launchTime(clock.SteadyNanoseconds()),
      m_port(port), m_health(clock, config.healthCheckInterval)
{
    // Without an id, no report area or process is made. m_process stays null, so IsAlive returns
    // false.
    if (m_coreId.empty()) {
        BOOST_LOG_TRIVIAL(error) << "Could not make a core id; the core is not launched";
        return;
    }
    // Launch runs only when a new area and lock were both created; otherwise the handler has no
    // process.
    if (CreateSharedObjects()) {
        Launch(m_programFolder + kCoreProgramName);
    }
}

CCalvaneCoreHandler::~CCalvaneCoreHandler() = default;

bool CCalvaneCoreHandler::CreateSharedObjects()
{
    const uint32_t size = ReportAreaSize(m_settings.maxConnections);
    auto memory = size != 0 ? CreateSharedMemory(m_coreId, size) : nullptr;
    // The area and its lock must both be newly created, so an area already existing under the same
    // name is not reused.
    if (!memory || !memory->IsCreatedNew() || !memory->GetLock() || !memory->GetLock()->IsValid() ||
        !memory->GetLock()->IsCreatedNew()) {
        BOOST_LOG_TRIVIAL(error) << "Could not create the report area of core " << m_coreId;
        return false;
    }
    // Lock waits are capped at twice the health check interval, e.g. 2000 ms for a 1000 ms
    // interval.
    memory->SetLockTimeout(static_cast<uint32_t>(2 * m_settings.healthCheckIntervalMs));
    m_sharedMemory = std::move(memory);
    return true;
}

bool CCalvaneCoreHandler::Launch(const std::string& executablePath)
{
    auto ends = MakeCommPipeEnds();
    if (!ends) {
        BOOST_LOG_TRIVIAL(error) << "Could not create the command pipe of core " << m_coreId;
        return false;
    }
    // The supervisor's pipe end is kept here; the worker end is handed to the child below as
    // kCommPipeChildDescriptor.
    m_commandPipe = std::make_unique<CCommPipe>(m_coreId, true, static_cast<uint64_t>(m_settings.ackTimeoutMs),
                                                std::move(ends->supervisorEnd));
    const auto arguments =
        BuildCoreArguments(m_port, m_coreId, static_cast<uint32_t>(::getpid()), m_settings.bypass);
    // Built only for the log line: the executable is quoted and each argument is followed by a
    // space. Create receives the argument list itself.
    std::string commandLine = "\"" + executablePath + "\" ";
    for (const auto& argument : arguments) {
        commandLine += argument + " ";
    }
    BOOST_LOG_TRIVIAL(info) << "Launching Core with command line " << commandLine;
    m_process = CreateWinProcess();
    uint32_t error = 0;
    if (!m_process->Create(executablePath, arguments, &error,
                           {{ends->workerEnd.Get(), kCommPipeChildDescriptor}})) {
        BOOST_LOG_TRIVIAL(info) << "Failed to launch core ErrorCode=" << error << " (" << std::strerror(static_cast<int>(error))
                                << ")";
        return false;
    }
    BOOST_LOG_TRIVIAL(info) << "Successfully launched core " << GetDescription();
    return true;
}

bool CCalvaneCoreHandler::IsReady()
{
    // The area is read here only until a first report has been seen.
    if (m_health.GetLastReport().tick == 0) {
        m_health.Refresh(m_sharedMemory.get());
    }
    // A report alone is not enough; the command pipe must also be connected.
    const bool ready = m_health.GetLastReport().tick != 0 && m_commandPipe && m_commandPipe->IsConnected();
    if (ready && !m_hasBeenReady.exchange(true)) {
        // The worker wrote a report under the lock, so it has both open: their names can go.
        m_sharedMemory->RemoveNames();
    }
    return ready;
}

bool CCalvaneCoreHandler::RecordExitIfEnded()
{
    std::lock_guard<std::mutex> lock(m_exitMutex);
    if (m_exitCode) {
        return true;
    }
    uint32_t code = 0;
    // A failed query, or a code equal to kStillActive, counts as still running. An ended process's
    // code is stored once, and later calls return true without asking again.
    if (!m_process || !m_process->GetExitCode(code) || code == kStillActive) {
        return false;
    }
    m_exitCode = code;
    return true;
}

bool CCalvaneCoreHandler::IsAlive()
{
    if (!m_process || !m_process->IsValid()) {
        return false;
    }
    // Unlike CheckProcess, this also requires a process that exists and is valid.
    return !RecordExitIfEnded();
}

bool CCalvaneCoreHandler::CheckProcess()
{
    return !RecordExitIfEnded();
}

uint32_t CCalvaneCoreHandler::GetExitCode()
{
    std::lock_guard<std::mutex> lock(m_exitMutex);
    return m_exitCode.value_or(0);
}

void CCalvaneCoreHandler::MarkZombie()
{
    std::lock_guard<std::mutex> lock(m_zombieMutex);
    // Only the first call records the times, so the zombie age runs from the first mark.
    if (!m_zombie.load()) {
        m_zombieSince.store(m_clock.SteadyNanoseconds());
        m_zombieSinceTick.store(m_clock.TickMilliseconds());
        m_zombie.store(true);
    }
}

int64_t CCalvaneCoreHandler::GetZombieAgeMs()
{
    std::lock_guard<std::mutex> lock(m_zombieMutex);
    return m_zombie.load() ? NanosecondsToMilliseconds(m_clock.SteadyNanoseconds() - m_zombieSince.load()) : 0;
}

bool CCalvaneCoreHandler::ServesNoBrowser()
{
    if (!IsZombie() || !IsAlive()) {
        return false;
    }
    m_health.Refresh(m_sharedMemory.get());
    // Refreshes the report first, then asks whether the reports since the zombie mark show no
    // browser. Gives false for a worker not yet marked or no longer alive.
    return m_health.ReportsNoBrowserSince(m_zombieSinceTick.load());
}

std::string CCalvaneCoreHandler::GetDescription()
{
    std::ostringstream text;
    text << "[PID = " << Width6(m_process ? m_process->GetProcessId() : 0) << ", Port = " << Width6(m_port)
         << ", coreId = " << m_coreId << ", comm = " << (m_commandPipe && m_commandPipe->IsConnected() ? 1 : 0)
         << "]";
    return text.str();
}

bool CCalvaneCoreHandler::WaitUntilReady(const std::string& socket)
{
    if (IsReady()) {
        return true;
    }
    const std::string description = GetDescription();
    BOOST_LOG_TRIVIAL(warning) << description << " is not yet ready but transfers have begun for socket [" << socket
                               << "]";
    // Blocks the calling thread, polling every kReadinessPollStep until the worker is ready, its
    // age since launch passes readinessTimeoutMs, or the process ends. The last two mark it a
    // zombie.
    for (;;) {
        if (IsReady()) {
            BOOST_LOG_TRIVIAL(info) << description << " is now ready for transfer of socket [" << socket << "]";
            return true;
        }
        const int64_t age = GetAgeMs();
        if (m_settings.readinessTimeoutMs < age || !IsAlive()) {
            BOOST_LOG_TRIVIAL(warning) << description << " Marking Zombie as its not ready even after " << age << "ms";
            MarkZombie();
            return false;
        }
        std::this_thread::sleep_for(kReadinessPollStep);
    }
}

TransferResult CCalvaneCoreHandler::SendTransferInformation(const SocketHandlerPtr& socket)
{
    using Outcome = CCoreHealth::TransferOutcome;
    // Every path ends the reserved transfer with exactly one EndTransfer outcome, including the
    // refusals made before anything is sent.
    if (IsZombie() || !socket || !socket->IsValid()) {
        m_health.EndTransfer(Outcome::kNotSent);
        return TransferResult::kNotSent;
    }
    const std::string number = socketText(socket);
    if (!WaitUntilReady(number)) {
        m_health.EndTransfer(Outcome::kNotSent);
        return TransferResult::kNotSent;
    }
    const std::string description = GetDescription();
    // The socket's descriptor travels with the kTransferSocket command, and the answer selects one
    // of three results.
    switch (m_commandPipe->Exchange(kTransferSocket, nullptr, 0, socket->Get())) {
    case CommandAnswer::kSuccess:
        m_health.EndTransfer(Outcome::kSucceeded);
        BOOST_LOG_TRIVIAL(info) << description << " successfully transferred the socket [" << number << "]";
        return TransferResult::kTransferred;
    case CommandAnswer::kFailure:
        // The worker is alive and answering, it only cannot take this one (no descriptor left,
        // or its loops are stopping): it keeps its browsers and gets no more until it reports.
        m_health.EndTransfer(Outcome::kRefused);
        BOOST_LOG_TRIVIAL(warning) << description << " refused the socket [" << number
                                   << "]; no more transfers to it until its next report";
        return TransferResult::kRefused;
    // No answer falls through: the send counts as failed, and the worker becomes a zombie.
    case CommandAnswer::kNone:
        break;
    }
    BOOST_LOG_TRIVIAL(warning) << description
                               << " CCalvaneCoreHandler::SendTransferInformation sendCommand failed for socket ["
                               << number << "]";
    m_health.EndTransfer(Outcome::kSendFailed);
    BOOST_LOG_TRIVIAL(error) << description << " Marking Zombie for failed transfers of socket [" << number << "]";
    MarkZombie();
    return TransferResult::kUnanswered;
}

bool CCalvaneCoreHandler::ChangeLogLevel(int level)
{
    if (IsZombie() || !m_commandPipe) {
        return false;
    }
    // The payload is the level as four bytes, most significant first: level 5 gives 00 00 00 05,
    // and -1 gives FF FF FF FF.
    const uint32_t value = static_cast<uint32_t>(level);
    const unsigned char payload[4] = {static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
                                      static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
    return m_commandPipe->SendCommand(kChangeLogLevel, payload, sizeof payload);
}

void CCalvaneCoreHandler::Terminate(bool force)
{
    const std::string description = GetDescription();
    // Nothing is sent to a process that has ended or never started.
    if (!IsAlive()) {
        BOOST_LOG_TRIVIAL(info) << "Calvane Core " << description << " already quit";
        return;
    }
    if (force) {
        m_process->Terminate(kForcedExitCode);
        BOOST_LOG_TRIVIAL(info) << "Calvane Core " << description << " forcefully terminated";
        return;
    }
    BOOST_LOG_TRIVIAL(info) << "Sending Calvane Core " << description << " termination event";
    // This is only a request; the process may keep running, and later IsAlive calls show when it
    // ends.
    m_process->SendTerminationRequest();
}

void CCalvaneCoreHandler::HealthCheck()
{
    // Ended workers are not checked. A check returning true marks a zombie, and IsReady then
    // records readiness if it came late.
    if (!IsAlive()) {
        return;
    }
    if (m_health.Check(m_sharedMemory.get(), GetDescription())) {
        MarkZombie();
    }
    IsReady();
}

void CCalvaneCoreHandler::LogStatus()
{
    const ReportHead report = m_health.GetLastReport();
    BOOST_LOG_TRIVIAL(debug) << "Calvane Core " << GetDescription() << ", Load actual=" << std::setw(4)
                             << report.connections << ", transient=" << std::setw(4)
                             << (m_health.GetTransfersSinceReport() + m_health.GetTransfersInFlight())
                             << ", Failed Transfers=" << std::setw(4) << m_health.GetFailedTransfers()
                             << ", Updated=" << std::setw(6) << m_health.GetStalenessMs() << "ms ago";
}

Json::Value CCalvaneCoreHandler::GetStatusJson(bool zombieView)
{
    Json::Value status(Json::objectValue);
    status["port"] = m_port;
    // With no process, each sampled value is 0.
    status["PID"] = m_process ? m_process->GetProcessId() : 0u;
    // One sample of each per report.
    status["memory_usage"] = Json::Int64(m_process ? m_process->GetMemoryUsage() : 0);
    status["cpu_usage"] = m_process ? m_process->GetCpuUsage() : 0u;
    // The zombie view leaves out ws_count.
    if (!zombieView) {
        status["ws_count"] = GetLoad();
    }
    status["lastUpdated"] = Json::Int64(m_health.GetStalenessMs());
    return status;
}

Json::Value CCalvaneCoreHandler::GetConnectionDetails()
{
    // An area too small to hold the text counts as a failed read and gives a null value.
    if (!m_sharedMemory || m_sharedMemory->GetSize() < CSharedMemory::kBlobOffset) {
        m_health.CountDetailsRead(false);
        return Json::Value();
    }
    std::optional<std::string> text;
    {
        // Copied under the lock (the worker rewrites the text in place), parsed after it.
        ScopedWinMutexLock lock(*m_sharedMemory->GetLock(), m_sharedMemory->GetLockTimeout());
        if (lock.Acquired()) {
            text = CopyReportDetails(m_sharedMemory->GetView(), m_sharedMemory->GetSize());
        }
    }
    // A lock that is not acquired, or no text, counts as a failed read. Text that is not JSON
    // still counts as read but gives a null value.
    m_health.CountDetailsRead(text.has_value());
    return text ? ParseConnectionDetails(*text) : Json::Value();
}

} // namespace

CoreHandlerPtr CreateCoreHandler(int port, const std::string& programFolder, const MasterConfig& config,
                                 const ISupervisorClock& clock)
{
    return std::make_shared<CCalvaneCoreHandler>(port, programFolder, config, clock);
}

// Flags come in a fixed order, with -b first only in bypass mode. Example: port 9000 with bypass
// off gives -p 9000 -t <id> -m <pid>.
std::vector<std::string> BuildCoreArguments(int port, const std::string& coreId, uint32_t supervisorProcessId,
                                            bool bypass)
{
    std::vector<std::string> arguments;
    if (bypass) {
        arguments.emplace_back("-b");
    }
    arguments.insert(arguments.end(),
                     {"-p", std::to_string(port), "-t", coreId, "-m", std::to_string(supervisorProcessId)});
    return arguments;
}

std::optional<std::string> CopyReportDetails(const uint8_t* area, uint32_t areaSize)
{
    if (area == nullptr || areaSize < CSharedMemory::kBlobOffset) {
        return std::nullopt;
    }
    uint32_t length = 0;
    std::memcpy(&length, area + CSharedMemory::kBlobLengthOffset, sizeof length);
    // The length is read in host byte order. Zero, or text reaching past the area, gives no copy,
    // and adding in 64 bits keeps a huge length from wrapping past the check. Example: kBlobOffset
    // plus length of 1001 in a 1000-byte area is refused.
    if (length == 0 || uint64_t{length} + CSharedMemory::kBlobOffset > areaSize) {
        return std::nullopt;
    }
    return std::string(reinterpret_cast<const char*>(area + CSharedMemory::kBlobOffset), length);
}

Json::Value ParseConnectionDetails(const std::string& text)
{
    Json::Value details;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream input(text);
    // Any parse error gives a null value, and the error text is dropped.
    if (!Json::parseFromStream(builder, input, &details, &errors)) {
        return Json::Value();
    }
    return details;
}

uint32_t ReportAreaSize(int64_t maxConnections)
{
    // Example: 100 connections give 100*250+216 = 25216 bytes. A negative count or a size above
    // UINT32_MAX gives 0, which CreateSharedObjects treats as failure.
    const int64_t size = maxConnections * 250 + 216;
    return maxConnections < 0 || size > UINT32_MAX ? 0 : static_cast<uint32_t>(size);
}

std::string Width6(uint64_t value)
{
    std::ostringstream text;
    // Pads on the left with spaces to six characters; longer numbers are not cut.
    text << std::setw(6) << value;
    return text.str();
}

} // namespace NsSupervisor
