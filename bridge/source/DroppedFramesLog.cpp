#include "bridge/DroppedFramesLog.h"

#include <boost/log/trivial.hpp>

#include <algorithm>

namespace NsBridge {

CDroppedFramesLog::CDroppedFramesLog(std::string kind, std::string host, std::string ip,
                                     CRateLimitedLogRegistry& registry)
    : m_kind(std::move(kind)),
      m_host(std::move(host)),
      m_ip(std::move(ip)),
      m_limit([this](uint64_t lines) { WriteHeldBack(lines); }, std::chrono::seconds(1), registry)
{
}

void CDroppedFramesLog::Dropped(uint32_t frames, int64_t nowNanoseconds)
{
    // Counted first, so that a count line written for this drop (it is due, and others were held
    // back) includes its frames.
    m_framesHeldBack += frames;
    if (m_limit.Admit(nowNanoseconds)) {
        m_framesHeldBack -= frames;
        BOOST_LOG_TRIVIAL(warning) << "Dropped " << frames << " " << m_kind << " frames for " << m_host << " (" << m_ip
                                   << ")";
    }
}

void CDroppedFramesLog::WriteHeldBack(uint64_t lines)
{
    const int64_t frames = std::max<int64_t>(m_framesHeldBack.exchange(0), 0);
    BOOST_LOG_TRIVIAL(warning) << "Lines of dropped " << m_kind << " frames held back for " << m_host << " (" << m_ip
                               << "): " << lines << " lines of " << frames << " frames since the last such line";
}

} // namespace NsBridge
