// The I/O threads: readiness, posted work and timers run on the loop's thread; remove() from
// another thread waits out a running handler; a descriptor removed during a pass is not reported
// again in it; a busy loop gathers readiness without holding back a message for longer than its
// pause; the process-wide pool serves thousands of descriptors with its fixed set of threads.

#include "TestWaits.h"
#include "posix/IoLoop.h"
#include "posix/IoLoopPool.h"
#include "posix/UniqueFd.h"

#include <gtest/gtest.h>

#include <algorithm>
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

TEST(IoLoopTest, ADescriptorRemovedDuringAPassIsNotReportedInIt)
{
    // All the descriptors become ready together; whichever handler runs first removes the
    // others (and lets their handlers go), so that no other handler may run in that pass.
    constexpr size_t kDescriptors = 8;
    class RemovingHandler : public IIoHandler {
    public:
        RemovingHandler(IoLoop& loop, std::vector<int>& fds, std::atomic<size_t>& calls)
            : m_loop(loop), m_fds(fds), m_calls(calls)
        {
        }
        void onReady(uint32_t) override
        {
            ++m_calls;
            for (const int fd : m_fds) {
                m_loop.remove(fd);
            }
        }
        IoLoop& m_loop;
        std::vector<int>& m_fds;
        std::atomic<size_t>& m_calls;
    };
    IoLoop loop;
    std::vector<std::unique_ptr<SocketPair>> pairs;
    std::vector<int> fds;
    std::atomic<size_t> calls{0};
    std::vector<std::shared_ptr<RemovingHandler>> handlers;
    for (size_t i = 0; i < kDescriptors; ++i) {
        pairs.push_back(std::make_unique<SocketPair>());
        fds.push_back(pairs.back()->ours.get());
    }
    for (size_t i = 0; i < kDescriptors; ++i) {
        handlers.push_back(std::make_shared<RemovingHandler>(loop, fds, calls));
        ASSERT_TRUE(loop.add(fds[i], EPOLLIN, handlers.back()));
    }
    // Written from the loop's own thread, so that the next wait finds them all ready at once.
    std::atomic<bool> written{false};
    loop.post([&] {
        for (auto& pair : pairs) {
            (void)!::write(pair->theirs.get(), "x", 1);
        }
        written = true;
    });
    ASSERT_TRUE(eventually([&] { return written.load() && loop.registered() == 0; }));
    // One more pass, so that a readiness reported late would have been served by now.
    std::atomic<bool> passed{false};
    loop.post([&] { passed = true; });
    ASSERT_TRUE(eventually([&] { return passed.load(); }));
    EXPECT_EQ(calls.load(), 1u);
}

TEST(IoLoopTest, AMessageWaitsAtMostThePauseWhetherTheLoopIsQuietOrBusy)
{
    // A busy loop pauses between passes to serve what became ready meanwhile together; messages
    // on one descriptor are still served within that pause (plus the scheduler's slack).
    struct Case {
        const char* name;
        size_t busyDescriptors;
    };
    const Case cases[] = {{"quiet loop", 0}, {"busy loop", 64}};
    // Generous for sanitizers and a loaded machine; a loop that keeps a message past its pause
    // (until a timer, or the next readiness) misses it by far.
    const auto slack = std::chrono::milliseconds(20);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IoLoop loop;
        std::vector<std::unique_ptr<SocketPair>> busyPairs;
        std::vector<std::shared_ptr<DrainingHandler>> busyHandlers;
        for (size_t i = 0; i < c.busyDescriptors; ++i) {
            busyPairs.push_back(std::make_unique<SocketPair>());
            busyHandlers.push_back(std::make_shared<DrainingHandler>(busyPairs.back()->ours.get(), loop));
            ASSERT_TRUE(loop.add(busyPairs.back()->ours.get(), EPOLLIN, busyHandlers.back()));
        }
        std::atomic<bool> stop{false};
        std::thread feeder([&] {
            while (!stop && !busyPairs.empty()) {
                for (auto& pair : busyPairs) {
                    (void)!::write(pair->theirs.get(), "b", 1);
                    std::this_thread::sleep_for(std::chrono::microseconds(20));
                }
            }
        });

        class TimingHandler : public IIoHandler {
        public:
            explicit TimingHandler(int fd) : m_fd(fd) {}
            void onReady(uint32_t) override
            {
                char byte;
                while (::read(m_fd, &byte, 1) == 1) {
                    m_servedAt.store(IoLoop::Clock::now().time_since_epoch().count());
                }
            }
            int m_fd;
            std::atomic<IoLoop::Clock::rep> m_servedAt{0};
        };
        SocketPair lone;
        auto timing = std::make_shared<TimingHandler>(lone.ours.get());
        ASSERT_TRUE(loop.add(lone.ours.get(), EPOLLIN, timing));
        std::vector<IoLoop::Clock::duration> delays;
        for (int message = 0; message < 30; ++message) {
            timing->m_servedAt = 0;
            const auto sentAt = IoLoop::Clock::now();
            ASSERT_EQ(::write(lone.theirs.get(), "m", 1), 1);
            ASSERT_TRUE(eventually([&] { return timing->m_servedAt.load() != 0; }));
            delays.push_back(IoLoop::Clock::duration(timing->m_servedAt.load()) - sentAt.time_since_epoch());
        }
        stop = true;
        feeder.join();
        std::sort(delays.begin(), delays.end());
        // Nine in ten: a rare preemption of the loop's thread is not the loop's doing.
        const auto ninetieth = delays[delays.size() * 9 / 10];
        EXPECT_LE(ninetieth, IoLoop::kGatherPause + slack)
            << std::chrono::duration_cast<std::chrono::microseconds>(ninetieth).count() << " us";
        loop.remove(lone.ours.get());
        for (auto& pair : busyPairs) {
            loop.remove(pair->ours.get());
        }
    }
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
