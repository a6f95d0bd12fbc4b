/*
 * Test doubles for the supervisor's worker handling: FakeProcess reports a fixed id and presents
 * itself as still running, and FakeCore answers each query of the worker interface from a public
 * field the test sets, while recording the calls that change its state. Some answers combine
 * fields: readiness seen before, zombie age and browser service depend on the zombie flag, and
 * Terminate may end the worker. A test that must act in the middle of a call hooks it through
 * onConnectionDetails.
 */
#pragma once
// A worker handle whose state the test sets, and a process that only has an id.

#include "supervisor/CoreHandler.h"

#include "platform/Waitable.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace NsTest {

class FakeProcess : public IProcess {
public:
    explicit FakeProcess(uint32_t id) : m_id(id) {}
    bool IsValid() const override { return true; }
    // Wait never sees the process end.
    bool Wait(uint32_t) override { return false; }
    int GetHandle() const override { return -1; }
    uint32_t GetProcessId() const override { return m_id; }
    bool Create(const std::string&, const std::vector<std::string>&, uint32_t*,
                const std::vector<DescriptorHandOver>&) override
    {
        return false;
    }
    bool GetMemoryInfo(Json::Value&) override { return false; }
    bool GetExitCode(uint32_t& code) override
    {
        // kStillActive together with success presents the process as not yet ended.
        code = kStillActive;
        return true;
    }
    void Terminate(uint32_t) override {}
    uint32_t GetCpuUsage() override { return 0; }
    uint64_t GetMemoryUsage() override { return 0; }
    bool IsRunning() override { return true; }

private:
    uint32_t m_id;
};

class FakeCore : public NsSupervisor::ICalvaneCoreHandler {
public:
    explicit FakeCore(int port) : port(port) {}

    bool IsReady() override
    {
        // Each readiness query remembers a ready state, so HasBeenReady stays true after the test
        // clears ready.
        everReady |= ready;
        return ready;
    }
    int64_t GetAgeMs() override { return ageMs; }
    int GetPort() override { return port; }
    Json::Value GetStatusJson(bool) override { return Json::Value(); }
    uint32_t GetLoad() override { return load; }
    void LogStatus() override {}
    bool IsAlive() override { return alive; }
    bool HasFailedTransfers() override { return failedTransfers; }
    int64_t GetIdleTimeMs() override { return idleMs; }
    std::shared_ptr<IProcess> GetProcess() override { return process; }
    // Reserving a transfer raises load itself, so a slot the pool reserves shows in the field the
    // test reads.
    void ReserveTransfer() override { ++load; }
    NsSupervisor::TransferResult SendTransferInformation(const NsSupervisor::SocketHandlerPtr&) override
    {
        return NsSupervisor::TransferResult::kTransferred;
    }
    bool IsRefusingTransfers() override { return refusing; }
    bool ChangeLogLevel(int level) override
    {
        levels.push_back(level);
        // Each requested level is recorded even when the change is answered as not acknowledged.
        return acknowledgesLogLevel;
    }
    bool CheckProcess() override { return alive; }
    bool IsZombie() override { return zombie; }
    void MarkZombie() override { zombie = true; }
    // The zombie age reads 0 until the worker is a zombie.
    int64_t GetZombieAgeMs() override { return zombie ? zombieAgeMs : 0; }
    // servesNoBrowser counts only while the worker is a zombie.
    bool ServesNoBrowser() override { return zombie && servesNoBrowser; }
    void Terminate(bool) override
    {
        ++terminations;
        // Each call is counted; with endsWhenTerminated cleared the worker stays alive, as a
        // process that ignores the request would.
        if (endsWhenTerminated) {
            alive = false;
        }
    }
    std::string GetDescription() override { return "[fake " + std::to_string(port) + "]"; }
    Json::Value GetConnectionDetails() override
    {
        if (onConnectionDetails) {
            onConnectionDetails();
        }
        return Json::Value();
    }
    // A health check only queries readiness, which also updates everReady.
    void HealthCheck() override { IsReady(); }
    bool HasBeenReady() override { return everReady || ready; }
    uint32_t GetExitCode() override { return 0; }

    int port;
    bool alive = true;
    bool ready = true;
    bool everReady = false;
    bool zombie = false;
    bool failedTransfers = false;
    bool refusing = false;
    bool endsWhenTerminated = true;
    uint32_t load = 0;
    int64_t ageMs = 0;
    int64_t idleMs = 0;
    int64_t zombieAgeMs = 0;
    bool servesNoBrowser = false; // as a zombie
    int terminations = 0;
    bool acknowledgesLogLevel = true;
    std::vector<int> levels;
    // Empty unless the test sets it; GetProcess hands it out as it stands.
    std::shared_ptr<IProcess> process;
    std::function<void()> onConnectionDetails; // runs inside GetConnectionDetails
};

using FakeCorePtr = std::shared_ptr<FakeCore>;

} // namespace NsTest
