/*
 * Logs at debug level how long a scope took, measured on the steady clock from construction to
 * destruction.
 */
#include "platform/TimingScope.h"

#include "platform/LogLevel.h"

#include <boost/log/trivial.hpp>

#include <chrono>

namespace {

int64_t nowNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

TimingScope::TimingScope(const char* name) : m_startNanoseconds(nowNanoseconds()), m_name(name) {}

TimingScope::~TimingScope()
{
    // The line is built only when debug logging passes.
    if (LogLevelPasses(boost::log::trivial::debug)) {
        BOOST_LOG_TRIVIAL(debug) << TimingLine(m_name, nowNanoseconds() - m_startNanoseconds);
    }
}

std::string TimingLine(const char* name, int64_t elapsedNanoseconds)
{
    // Milliseconds are truncated, so 2999999 ns gives "Timing :: name :: 2ms".
    return std::string("Timing :: ") + name + " :: " + std::to_string(elapsedNanoseconds / 1000000) + "ms";
}
