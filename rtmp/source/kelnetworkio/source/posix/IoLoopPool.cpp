/*
 * Owns the process's I/O loops, made on first use and never freed; connections take them in
 * rotation, and any loop's thread can be recognised.
 */
#include "IoLoopPool.h"

#include "rtmp/NetworkIO.h"

#include <algorithm>
#include <thread>

IoLoopPool& IoLoopPool::instance()
{
    // Never destroyed: connections may still be released while the process ends.
    static IoLoopPool* pool = new IoLoopPool();
    return *pool;
}

IoLoopPool::IoLoopPool()
{
    // hardware_concurrency() may answer 0, so at least one loop is made.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const unsigned count = std::min(cores, kMaxLoops);
    for (unsigned i = 0; i < count; ++i) {
        m_loops.push_back(std::make_unique<IoLoop>());
    }
}

IoLoop& IoLoopPool::next()
{
    // With 4 loops, turns 0, 1, 2, 3 and 4 give loops 0, 1, 2, 3 and then 0 again.
    return *m_loops[m_turn.fetch_add(1, std::memory_order_relaxed) % m_loops.size()];
}

bool IoLoopPool::onLoopThread() const
{
    return std::any_of(m_loops.begin(), m_loops.end(), [](const auto& loop) { return loop->onLoopThread(); });
}

bool onNetworkIOThread()
{
    return IoLoopPool::instance().onLoopThread();
}
