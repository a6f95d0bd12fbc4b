/*
 * Counts one connection's refused requests and writes how many were refused, at a chosen severity,
 * paced by a one-second CRateLimitedLog kept in the given registry.
 */
#include "bridge/RefusalLog.h"

namespace NsBridge {

RefusalLog::RefusalLog(uint32_t connectionId, std::string requests, boost::log::trivial::severity_level level,
                       CRateLimitedLogRegistry& registry)
    : m_connectionId(connectionId),
      m_requests(std::move(requests)),
      m_level(level),
      m_limit([this](uint64_t refused) { writeCount(refused); }, std::chrono::seconds(1), registry)
{
}

// Returns true when the limiter lets this refusal be logged now; otherwise the limiter holds it
// back and later reports the count through writeCount.
bool RefusalLog::refuse(int64_t nowNanoseconds)
{
    return m_limit.Admit(nowNanoseconds);
}

void RefusalLog::writeCount(uint64_t refused) const
{
    BOOST_LOG_STREAM_WITH_PARAMS(::boost::log::trivial::logger::get(), (::boost::log::keywords::severity = m_level))
        << "ConnectionId=" << m_connectionId << " refused " << refused << " " << m_requests
        << " since the last line about them";
}

} // namespace NsBridge
