#pragma once
// Gives the heap's free memory back to the system after large blocks have been freed, at most
// once per interval: a trim walks the whole heap (tens to hundreds of milliseconds with millions
// of small blocks) and holds up other threads' allocations meanwhile. The first release is
// trimmed at once; releases within the interval after a trim are trimmed together when the
// interval is up, so what was freed goes back within one interval.
//
// Threads: Released from any thread; every trim runs on the trimmer's own thread. m_mutex
// guards the pending flag, the last trim's time and the stop flag.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace NsBridge {

class CHeapTrimmer {
public:
    using Trim = std::function<void()>;
    static constexpr std::chrono::milliseconds kDefaultInterval{1000};

    // `trim` gives the memory back (malloc_trim by default).
    explicit CHeapTrimmer(std::chrono::steady_clock::duration interval = kDefaultInterval, Trim trim = {});
    ~CHeapTrimmer();
    CHeapTrimmer(const CHeapTrimmer&) = delete;
    CHeapTrimmer& operator=(const CHeapTrimmer&) = delete;

    // Large blocks have been freed: a trim follows within the interval.
    void Released();
    // Ends the thread; a trim not yet due is left out.
    void Stop();

private:
    void run();

    const std::chrono::steady_clock::duration m_interval;
    const Trim m_trim;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_pending = false;
    bool m_stopped = false;
    std::optional<std::chrono::steady_clock::time_point> m_lastTrim; // none yet: the first runs at once
    std::thread m_thread;
};

} // namespace NsBridge
