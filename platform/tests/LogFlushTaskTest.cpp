// The log's periodic flush, on a thread of its own.

#include "platform/LogFlushTask.h"

#include "TempDir.h"
#include "TestWaits.h"

#include <boost/log/core.hpp>
#include <boost/log/trivial.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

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
