#pragma once
// The process's I/O threads: as many loops as cores, at most kMaxLoops, made on first use and
// kept for the life of the process. Connections are spread over them in turn.

#include "IoLoop.h"

#include <memory>
#include <vector>

class IoLoopPool {
public:
    static constexpr unsigned kMaxLoops = 8;

    static IoLoopPool& instance();

    // The loop for the next connection.
    IoLoop& next();
    size_t size() const { return m_loops.size(); }
    // Whether the calling thread is one of the loops'.
    bool onLoopThread() const;

private:
    IoLoopPool();

    std::vector<std::unique_ptr<IoLoop>> m_loops;
    std::atomic<unsigned> m_turn{0};
};
