/*
 * Keeps the lowest passing severity in two places: as a filter on the Boost.Log core, and as an
 * atomic copy. LogLevelPasses reads the atomic copy, so it can test a level without building a
 * record.
 */
#include "platform/LogLevel.h"

#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/trivial.hpp>

#include <atomic>

namespace {

std::atomic<int> g_lowestPassing{boost::log::trivial::trace};

} // namespace

bool SetLogLevel(int level)
{
    // Only trace through fatal is accepted; any other value changes nothing and returns false.
    if (level < boost::log::trivial::trace || level > boost::log::trivial::fatal) {
        return false;
    }
    g_lowestPassing.store(level, std::memory_order_relaxed);
    boost::log::core::get()->set_filter(boost::log::expressions::attr<boost::log::trivial::severity_level>("Severity") >=
                                        static_cast<boost::log::trivial::severity_level>(level));
    return true;
}

bool LogLevelPasses(int level)
{
    return level >= g_lowestPassing.load(std::memory_order_relaxed);
}
