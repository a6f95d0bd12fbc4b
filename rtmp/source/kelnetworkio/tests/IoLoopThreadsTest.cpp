// The I/O threads: readiness, posted work and timers run on the loop's thread; remove() from
// another thread waits out a running handler; the process-wide pool serves thousands of
// descriptors with its fixed set of threads.

#include "TestWaits.h"
#include "posix/IoLoop.h"
#include "posix/IoLoopPool.h"
#include "posix/UniqueFd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace NsTest;

namespace {

struct SocketPair {
    UniqueFd ours;
    UniqueFd theirs;
    SocketPair()
    {
        int fds[2];
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds);
        ours.reset(fds[0]);
        theirs.reset(fds[1]);
    }
};

// Drains its socket on every readiness and counts the bytes and the threads it ran on.
class DrainingHandler : public IIoHandler {
public:
    DrainingHandler(int fd, IoLoop& loop) : m_fd(fd), m_loop(loop) {}
    void onReady(uint32_t) override
    {
        m_onLoopThread = m_onLoopThread && m_loop.onLoopThread();
        char buffer[4096];
        ssize_t got;
        while ((got = ::read(m_fd, buffer, sizeof buffer)) > 0) {
            m_bytes += static_cast<size_t>(got);
        }
        ++m_calls;
    }
    int m_fd;
    IoLoop& m_loop;
    std::atomic<size_t> m_bytes{0};
    std::atomic<size_t> m_calls{0};
    std::atomic<bool> m_onLoopThread{true};
};

TEST(IoLoopTest, ReadinessPostedWorkAndTimersRunOnTheLoopThreadInOrder)
{
    IoLoop loop;
    SocketPair pair;
    auto handler = std::make_shared<DrainingHandler>(pair.ours.get(), loop);
    ASSERT_TRUE(loop.add(pair.ours.get(), EPOLLIN, handler));
    EXPECT_FALSE(loop.add(pair.ours.get(), EPOLLIN, handler)) << "a descriptor is registered once";
    const std::string bytes(100000, 'x');
    size_t written = 0;
    ASSERT_TRUE(eventually([&] {
        const ssize_t sent = ::write(pair.theirs.get(), bytes.data() + written, bytes.size() - written);
        written += sent > 0 ? static_cast<size_t>(sent) : 0;
        return written == bytes.size();
    }));
    ASSERT_TRUE(eventually([&] { return handler->m_bytes.load() == bytes.size(); }));
    EXPECT_TRUE(handler->m_onLoopThread.load());

    std::mutex mutex;
    std::vector<std::string> order;
    std::atomic<bool> allOnLoop{true};
    const auto note = [&](const char* what) {
        return [&, what] {
            allOnLoop = allOnLoop && loop.onLoopThread();
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back(what);
        };
    };
    loop.runAfter(60ms, note("late timer"));
    const uint64_t cancelled = loop.runAfter(30ms, note("cancelled timer"));
    loop.runAfter(20ms, note("early timer"));
    loop.post(note("first post"));
    loop.post(note("second post"));
    loop.cancel(cancelled);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return order.size() == 4;
    }));
    EXPECT_EQ(order, (std::vector<std::string>{"first post", "second post", "early timer", "late timer"}));
    EXPECT_TRUE(allOnLoop.load());
    EXPECT_FALSE(loop.onLoopThread());
}

TEST(IoLoopTest, RemoveFromAnotherThreadWaitsForARunningHandler)
{
    // The handler takes its time while data keeps coming; once remove() returns it is not
    // entered again, so what it uses may go.
    class SlowHandler : public IIoHandler {
    public:
        explicit SlowHandler(int fd) : m_fd(fd) {}
        void onReady(uint32_t) override
        {
            m_inside = true;
            char buffer[64];
            (void)!::read(m_fd, buffer, sizeof buffer);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            ++m_calls;
            m_inside = false;
        }
        int m_fd;
        std::atomic<bool> m_inside{false};
        std::atomic<size_t> m_calls{0};
    };
    IoLoop loop;
    for (int round = 0; round < 20; ++round) {
        SocketPair pair;
        auto handler = std::make_shared<SlowHandler>(pair.ours.get());
        ASSERT_TRUE(loop.add(pair.ours.get(), EPOLLIN, handler));
        std::atomic<bool> stop{false};
        std::thread feeder([&] {
            while (!stop) {
                (void)!::write(pair.theirs.get(), "abcdefgh", 8);
                std::this_thread::yield();
            }
        });
        ASSERT_TRUE(eventually([&] { return handler->m_calls.load() > 2; }));
        loop.remove(pair.ours.get());
        const size_t callsAtRemove = handler->m_calls.load();
        EXPECT_FALSE(handler->m_inside.load());
        std::this_thread::yield();
        EXPECT_EQ(handler->m_calls.load(), callsAtRemove);
        stop = true;
        feeder.join();
    }
    EXPECT_EQ(loop.registered(), 0u);
}

TEST(IoLoopTest, PoolServesThousandsOfDescriptorsWithItsOwnThreads)
{
    const size_t baseline = threadBaseline();
    IoLoopPool& pool = IoLoopPool::instance();
    EXPECT_GE(pool.size(), 1u);
    EXPECT_LE(pool.size(), IoLoopPool::kMaxLoops);
    constexpr int kDescriptors = 2000;
    std::vector<std::unique_ptr<SocketPair>> pairs;
    std::vector<std::shared_ptr<DrainingHandler>> handlers;
    std::vector<IoLoop*> loops;
    for (int i = 0; i < kDescriptors; ++i) {
        pairs.push_back(std::make_unique<SocketPair>());
        IoLoop& loop = pool.next();
        loops.push_back(&loop);
        handlers.push_back(std::make_shared<DrainingHandler>(pairs.back()->ours.get(), loop));
        ASSERT_TRUE(loop.add(pairs.back()->ours.get(), EPOLLIN, handlers.back()));
    }
    for (auto& pair : pairs) {
        ASSERT_EQ(::write(pair->theirs.get(), "ping", 4), 4);
    }
    ASSERT_TRUE(eventually([&] {
        return std::all_of(handlers.begin(), handlers.end(), [](const auto& h) { return h->m_bytes.load() == 4; });
    }));
    EXPECT_TRUE(std::all_of(handlers.begin(), handlers.end(), [](const auto& h) { return h->m_onLoopThread.load(); }));
    // The pool's threads may have been made by this test or before it; either way no more.
    EXPECT_LE(runningThreads(), baseline + pool.size());
    for (int i = 0; i < kDescriptors; ++i) {
        loops[static_cast<size_t>(i)]->remove(pairs[static_cast<size_t>(i)]->ours.get());
    }
}

} // namespace
