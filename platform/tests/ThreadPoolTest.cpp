// The thread pool where threads meet: order, stopping, races and failing tasks.

#include "platform/ThreadPool.h"

#include "LogCapture.h"
#include "TestWaits.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

// A single-thread pool holds tasks enqueued before Start and runs them in enqueue order once
// started. The last task fulfils `done`, so `order` is read only after all three have run.
TEST(ThreadPool, TasksQueuedBeforeStartRunInOrder)
{
    std::vector<int> order;
    std::promise<void> done;
    ThreadPool pool("Ws Message Dispatcher", 1);
    EXPECT_FALSE(pool.IsStarted());
    for (int i = 0; i < 3; ++i) {
        // Enqueue reports true while the pool still accepts tasks, including before Start.
        EXPECT_TRUE(pool.Enqueue([&order, i] { order.push_back(i); }));
    }
    pool.Enqueue([&done] { done.set_value(); });
    pool.Start();
    EXPECT_TRUE(pool.IsStarted());
    done.get_future().wait();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

// After Stop, Enqueue returns false and runs the task synchronously on the calling thread, so
// `ranOn` is already set when Enqueue returns.
TEST(ThreadPool, AfterStopTasksRunOnTheCaller)
{
    ThreadPool pool("after stop", 2);
    pool.Start();
    pool.Stop();
    std::thread::id ranOn;
    EXPECT_FALSE(pool.Enqueue([&ranOn] { ranOn = std::this_thread::get_id(); }));
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

// Each of the five queued tasks holds a copy of `token`, so the count is 6: the test's own plus
// five. The tasks never run once the stop wins, and their copies are released only when the pool
// is destroyed, which brings the count back to 1.
TEST(ThreadPool, StopWinsOverQueuedTasksWhichTheDestructorDestroys)
{
    auto token = std::make_shared<int>(0);
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> queuedRuns{0};
    {
        ThreadPool pool("stop", 1);
        // The first task blocks the only thread until `release` is fulfilled, which keeps the
        // following five tasks in the queue.
        pool.Enqueue([&started, released] {
            started.set_value();
            released.wait();
        });
        pool.Start();
        started.get_future().wait();
        for (int i = 0; i < 5; ++i) {
            pool.Enqueue([token, &queuedRuns] { ++queuedRuns; });
        }
        EXPECT_EQ(token.use_count(), 6);
        // Stop runs on a thread of its own because it waits for the running task, and that task
        // ends only when this thread fulfils `release` below.
        std::thread stopper([&pool] { pool.Stop(); });
        // Once the stop is raised a task is no longer queued but runs here at once.
        EXPECT_TRUE(NsTest::eventually([&pool] { return !pool.Enqueue([] {}); }));
        release.set_value(); // the running task ends, then the stop completes
        stopper.join();
        // The stop discarded the queued tasks instead of running them.
        EXPECT_EQ(queuedRuns.load(), 0);
    }
    EXPECT_EQ(token.use_count(), 1);
}

// A second Start must not add threads. Of 200 tasks on a two-thread pool, at most two distinct
// thread ids may be recorded.
TEST(ThreadPool, StartTwiceCreatesTheThreadsOnce)
{
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::atomic<int> done{0};
    ThreadPool pool("twice", 2);
    pool.Start();
    pool.Start();
    for (int i = 0; i < 200; ++i) {
        pool.Enqueue([&] {
            std::lock_guard<std::mutex> lock(mutex);
            threads.insert(std::this_thread::get_id());
            ++done;
        });
    }
    // Spin until every task has recorded itself, because Stop would leave queued tasks unrun.
    while (done.load() < 200) {
        std::this_thread::yield();
    }
    pool.Stop();
    EXPECT_LE(threads.size(), 2u);
}

// Eight producers race Enqueue against a lazy Start. With one pool thread, each producer's tasks
// must run in that producer's own order, including across the moment the pool starts.
TEST(ThreadPool, FifoUnderConcurrentProducers)
{
    constexpr int kProducers = 8;
    constexpr int kTasksEach = 5000;
    std::vector<std::vector<int>> seen(kProducers);
    std::atomic<int> done{0};
    ThreadPool pool("fifo", 1);
    std::mutex startMutex;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kTasksEach; ++i) {
                pool.Enqueue([&seen, &done, p, i] {
                    seen[p].push_back(i); // one pool thread: no lock needed
                    ++done;
                });
                std::lock_guard<std::mutex> lock(startMutex); // the owner's start sequence
                // The lock makes the check and the Start one step, so only one producer ever
                // starts the pool.
                if (!pool.IsStarted()) {
                    pool.Start();
                }
            }
        });
    }
    for (auto& producer : producers) {
        producer.join();
    }
    while (done.load() < kProducers * kTasksEach) {
        std::this_thread::yield();
    }
    pool.Stop();
    for (int p = 0; p < kProducers; ++p) {
        ASSERT_EQ(seen[p].size(), static_cast<size_t>(kTasksEach));
        for (int i = 0; i < kTasksEach; ++i) {
            // ASSERT stops at the first out-of-order index instead of reporting every later one.
            ASSERT_EQ(seen[p][i], i) << "producer " << p;
        }
    }
}

// For 300 rounds, Stop races freshly started idle threads. Each Stop must return, and the one
// queued task runs at most once, or not at all if the stop wins.
TEST(ThreadPool, StopRacingIdleThreadsAlwaysCompletes)
{
    for (int round = 0; round < 300; ++round) {
        ThreadPool pool("race", 4);
        std::atomic<int> runs{0};
        pool.Enqueue([&runs] { ++runs; });
        pool.Start();
        // Yielding on even rounds only varies whether the workers get to run before Stop.
        if (round % 2 == 0) {
            std::this_thread::yield();
        }
        pool.Stop();
        EXPECT_LE(runs.load(), 1);
    }
}

// A throwing task does not end its worker. Both a std::exception and a thrown string literal are
// logged at level 4 with their text, and the third task still runs.
TEST(ThreadPool, TaskExceptionIsLoggedAndThePoolGoesOn)
{
    NsTest::ScopedLogCapture capture(0);
    std::promise<void> after;
    ThreadPool pool("failing", 1);
    pool.Enqueue([] { throw std::runtime_error("boom"); });
    pool.Enqueue([] { throw "text"; });
    pool.Enqueue([&after] { after.set_value(); });
    pool.Start();
    after.get_future().wait();
    pool.Stop();
    EXPECT_TRUE(capture->contains(4, "Thread pool failing: a task ended with exception boom"));
    EXPECT_TRUE(capture->contains(4, "Thread pool failing: a task ended with exception text"));
}

// A thread count of 0 is reported as 1 by GetThreadCount, and the pool still runs a task within
// ten seconds.
TEST(ThreadPool, ZeroThreadsIsTakenAsOne)
{
    std::promise<void> ran;
    ThreadPool pool("zero", 0);
    EXPECT_EQ(pool.GetThreadCount(), 1u);
    pool.Enqueue([&ran] { ran.set_value(); });
    pool.Start();
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// A task may call Enqueue on its own pool from the pool's only thread without deadlocking. The
// inner task must still run.
TEST(ThreadPool, TaskMayEnqueueOnItsOwnPool)
{
    std::promise<void> inner;
    ThreadPool pool("nested", 1);
    pool.Enqueue([&pool, &inner] { pool.Enqueue([&inner] { inner.set_value(); }); });
    pool.Start();
    EXPECT_EQ(inner.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// A count of 4294967295 is cut to ThreadPool::kMaxThreadCount with a level-3 log naming both
// numbers, and the pool still starts and runs tasks.
TEST(ThreadPool, AbsurdThreadCountStartsABoundedPool)
{
    NsTest::ScopedLogCapture capture(0);
    std::promise<void> ran;
    ThreadPool pool("absurd", 4294967295u);
    pool.Enqueue([&ran] { ran.set_value(); });
    pool.Start();
    EXPECT_TRUE(pool.IsStarted());
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    pool.Stop();
    EXPECT_TRUE(capture->contains(3, "Thread pool absurd: 4294967295 threads asked for, starting " +
                                         std::to_string(ThreadPool::kMaxThreadCount)));
}
