#include "bridge/RefusalLog.h"

namespace NsBridge {

RefusalLog::RefusalLog(uint32_t connectionId, std::string requests, boost::log::trivial::severity_level level)
    : m_connectionId(connectionId),
      m_requests(std::move(requests)),
      m_level(level)
{
}

RefusalLog::~RefusalLog()
{
    end();
}

void RefusalLog::end()
{
    if (const uint64_t refused = m_episode.end(); refused > 1) {
        BOOST_LOG_STREAM_WITH_PARAMS(::boost::log::trivial::logger::get(), (::boost::log::keywords::severity = m_level))
            << "ConnectionId=" << m_connectionId << " refused " << refused << " " << m_requests << " in a row";
    }
}

} // namespace NsBridge
