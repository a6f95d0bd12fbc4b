#pragma once
// Waiting for what other threads do, and counting what a process holds (descriptors, threads),
// for tests.

#include "EventTesting.h"

#include <chrono>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <unistd.h>

namespace NsTest {

using namespace std::chrono_literals;

// Counts the calls of each event id seen by a RecordingObserver.
inline size_t countEvents(RecordingObserver& observer, EEventId id)
{
    size_t count = 0;
    for (const auto& call : observer.calls()) {
        count += call.id == id ? 1 : 0;
    }
    return count;
}

// Waits until `condition` holds, for at most `timeout`.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

inline size_t countEntries(const char* folder)
{
    size_t count = 0;
    if (DIR* dir = opendir(folder)) {
        while (dirent* entry = readdir(dir)) {
            count += entry->d_name[0] != '.' ? 1 : 0;
        }
        closedir(dir);
    }
    return count;
}

inline size_t openDescriptors()
{
    return countEntries("/proc/self/fd");
}

inline size_t runningThreads()
{
    return countEntries("/proc/self/task");
}

// The thread count to come back to. A thread is started and joined first, so that helper threads
// that tools start with the process's first thread (ThreadSanitizer) are counted already.
inline size_t threadBaseline()
{
    std::thread([] {}).join();
    return runningThreads();
}

// Whether thread `tid` of this process is blocked in a wait (its state is "S", sleeping).
inline bool threadIsBlocked(pid_t tid)
{
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat;
    std::getline(file, stat);
    // The state follows the thread's name, which is in parentheses and may hold spaces.
    const size_t nameEnd = stat.rfind(')');
    return nameEnd != std::string::npos && nameEnd + 2 < stat.size() && stat[nameEnd + 2] == 'S';
}

// Whether thread `tid` stays blocked for a few looks 10 ms apart: it waits for something, not
// only for a moment on a lock it will have next.
inline bool threadStaysBlocked(pid_t tid)
{
    for (int look = 0; look < 5; ++look) {
        if (!threadIsBlocked(tid)) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Whether every thread of this process but the caller's is blocked in a wait.
inline bool otherThreadsBlocked()
{
    bool blocked = true;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') {
                const pid_t tid = static_cast<pid_t>(std::stoi(entry->d_name));
                blocked = blocked && (tid == gettid() || threadIsBlocked(tid));
            }
        }
        closedir(dir);
    }
    return blocked;
}

} // namespace NsTest
