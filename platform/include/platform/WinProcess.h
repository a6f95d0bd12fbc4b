#pragma once
// A process: one this program started (it is reaped exactly once, also after this object is
// gone) or one opened by id to watch it. Waiting succeeds when the process has ended.

#include "platform/UniqueFd.h"
#include "platform/Waitable.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

class CWinProcess : public IProcess {
public:
    // Id 0: no process yet (Create gives one). Otherwise the process is opened for watching;
    // when that fails the object holds no process but keeps the id.
    explicit CWinProcess(uint32_t processId = 0);
    ~CWinProcess() override;

    bool IsValid() const override { return m_process.IsValid(); }
    bool Wait(uint32_t milliseconds) override;
    int GetHandle() const override { return m_process.Get(); }

    uint32_t GetProcessId() const override { return m_processId; }
    bool Create(const std::string& path, const std::vector<std::string>& arguments, uint32_t* error = nullptr,
                const std::vector<DescriptorHandOver>& handOver = {}) override;
    bool GetMemoryInfo(Json::Value& info) override;
    bool GetExitCode(uint32_t& code) override;
    void Terminate(uint32_t exitCode) override;
    uint32_t GetCpuUsage() override;
    uint64_t GetMemoryUsage() override;
    bool IsRunning() override;

    // Asks the process to stop (SIGTERM); it decides how.
    bool SendTerminationRequest();

private:
    void SampleCpuTimes();
    bool HasEnded() const;

    UniqueFd m_process; // pidfd
    uint32_t m_processId;
    uint32_t m_processorCount;
    uint64_t m_lastSampleNanoseconds = 0;
    uint64_t m_lastKernelNanoseconds = 0;
    uint64_t m_lastUserNanoseconds = 0;

    bool m_isOwnChild = false;
    std::mutex m_exitMutex; // guards the reaping and what it found
    std::optional<uint32_t> m_exitCode;
    std::optional<uint32_t> m_terminationCode;
};

std::shared_ptr<CWinProcess> OpenWinProcess(uint32_t processId);
std::shared_ptr<CWinProcess> CreateWinProcess();

// The parent process with id `processId`, for a child that watches the program that started
// it. Holds no process when the id is not this process's parent (it ended, or the id was
// reused): then the parent counts as gone.
std::shared_ptr<CWinProcess> OpenParentProcess(uint32_t processId);
