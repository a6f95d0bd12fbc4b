#pragma once
// Objects a thread can wait on (events, locks, processes), one at a time or several at once.
// Waitable objects that can be waited on together expose a pollable descriptor as handle.

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Waits without a time limit.
inline constexpr uint32_t kWaitInfinite = 0xFFFFFFFFu;
// The exit code a running process reports.
inline constexpr uint32_t kStillActive = 259;

class IWaitable {
public:
    virtual ~IWaitable() = default;
    virtual bool IsValid() const = 0;
    // True when the object was signalled (for a lock: acquired) within `milliseconds`.
    virtual bool Wait(uint32_t milliseconds) = 0;
    // A descriptor that polls readable when the object is signalled; -1 when there is none.
    virtual int GetHandle() const = 0;
};

class IEvent : public IWaitable {
public:
    virtual bool Set() = 0;
};

// A descriptor of this process given to a child at a fixed number.
struct DescriptorHandOver {
    int source;
    int target;
};

class IProcess : public IWaitable {
public:
    virtual uint32_t GetProcessId() const = 0;
    // Starts `path` (absolute) with `arguments` after the program name, without a shell, in
    // a new session, with default signal handling and an empty signal mask, and with no
    // descriptor beyond standard input, output and error except those handed over. False at
    // once when a process is held already; on failure `error` receives the errno value.
    virtual bool Create(const std::string& path, const std::vector<std::string>& arguments, uint32_t* error = nullptr,
                        const std::vector<DescriptorHandOver>& handOver = {}) = 0;
    // Sets "PeakWorkingSetSize", "WorkingSetSize" and "PrivateUsage" (bytes).
    virtual bool GetMemoryInfo(Json::Value& info) = 0;
    // kStillActive while running; false without a process or when the code cannot be read.
    virtual bool GetExitCode(uint32_t& code) = 0;
    // Ends the process at once; it then reports `exitCode`.
    virtual void Terminate(uint32_t exitCode) = 0;
    // Processor use since the previous call, in percent of all processors.
    virtual uint32_t GetCpuUsage() = 0;
    // Resident memory in KiB; 0 when it cannot be read.
    virtual uint64_t GetMemoryUsage() = 0;
    virtual bool IsRunning() = 0;
};

// Waits without limit until one of the non-null entries is signalled and stores its place
// among the non-null entries. False for a list without such entries, or when one of them
// cannot be waited on together with others (no descriptor).
bool WaitForAny(const std::vector<std::shared_ptr<IWaitable>>& waitables, uint32_t& index);
