// The log's periodic flush, on a thread of its own.

#include "platform/LogFlushTask.h"
#include "platform/RateLimitedLog.h"

#include "TempDir.h"
#include "TestWaits.h"

#include <boost/log/core.hpp>
#include <boost/log/trivial.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

TEST(LogFlushTask, LinesBelowWarningReachTheFileWithinTheFlushPeriod)
{
    NsTest::TempDir temp;
    LogConfig config;
    config.logFolder = temp.path() + "/";
    config.logLevel = 2;
    SetUpLogging("MasterLog_", config, false);
    BOOST_LOG_TRIVIAL(info) << "an info line";
    const auto fileText = [&] {
        std::stringstream content;
        for (const auto& entry : std::filesystem::directory_iterator(temp.path())) {
            content << std::ifstream(entry.path()).rdbuf();
        }
        return content.str();
    };
    {
        const LogFlushTask flushTask;
        EXPECT_TRUE(NsTest::eventually([&] { return fileText().find("an info line\n") != std::string::npos; }));
    }
    boost::log::core::get()->remove_all_sinks();
    boost::log::core::get()->reset_filter();
}

TEST(LogFlushTask, WritesTheCountARateLimitedLineHoldsBackWithoutAFurtherEvent)
{
    std::atomic<uint64_t> written{0};
    CRateLimitedLog line([&](uint64_t heldBack) { written.fetch_add(heldBack); });
    const LogFlushTask flushTask;
    const int64_t now = RateLimitedLogNow();
    ASSERT_TRUE(line.Count(now));
    ASSERT_FALSE(line.Count(now)); // held back
    // Nothing else happens: the task's pass tells of those held back.
    EXPECT_TRUE(NsTest::eventually([&] { return written.load() > 0; }));
}

// Threads counting one line while the task's passes write what they hold back: no event is lost
// or told twice.
TEST(LogFlushTask, EveryEventOfALineCountedOnManyThreadsIsToldOnce)
{
    std::atomic<uint64_t> told{0};
    constexpr uint64_t kThreads = 4;
    constexpr uint64_t kEvents = 2000;
    {
        CRateLimitedLog line([&](uint64_t heldBack) { told.fetch_add(heldBack); });
        const LogFlushTask flushTask;
        std::vector<std::thread> threads;
        for (uint64_t t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                for (uint64_t i = 0; i < kEvents; ++i) {
                    if (line.Admit(RateLimitedLogNow())) {
                        told.fetch_add(1);
                    }
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
    } // the task's last pass and the line's end write what is left
    EXPECT_EQ(told.load(), kThreads * kEvents);
}
