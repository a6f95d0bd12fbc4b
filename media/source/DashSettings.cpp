/*
 * Holds process-wide DASH segment sizes: key frames per video segment, default 1, and samples per
 * audio segment, default 20. Relaxed atomics let any thread change them, and packagers without
 * their own size read them on each decision.
 */
#include "media/DashSettings.h"

#include <atomic>

namespace {

std::atomic<uint32_t> g_dashFragmentSize{1};
std::atomic<uint32_t> g_audioSampleBufferCount{20};

} // namespace

uint32_t GetDashFragmentSize()
{
    return g_dashFragmentSize.load(std::memory_order_relaxed);
}

void SetDashFragmentSize(uint32_t groups)
{
    g_dashFragmentSize.store(groups, std::memory_order_relaxed);
}

uint32_t GetAudioSampleBufferCount()
{
    return g_audioSampleBufferCount.load(std::memory_order_relaxed);
}

void SetAudioSampleBufferCount(uint32_t samples)
{
    g_audioSampleBufferCount.store(samples, std::memory_order_relaxed);
}
