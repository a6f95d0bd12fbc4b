#pragma once
// The log of one kind of refused request of one browser connection: the first refusal of a run
// is logged in full by the caller, the rest are only counted, and the count is logged once the
// run ends (a request of that kind is accepted, or the connection ends). A browser that repeats
// a refused request thus costs two log lines per run, not one per request.
//
// Threads: any; the count is atomic.

#include "rtmp/RefusalEpisode.h"

#include <boost/log/trivial.hpp>

#include <cstdint>
#include <string>

namespace NsBridge {

class RefusalLog {
public:
    // `requests` names what was refused in the count line ("streams", "calls of unknown type").
    RefusalLog(uint32_t connectionId, std::string requests, boost::log::trivial::severity_level level);
    RefusalLog(const RefusalLog&) = delete;
    RefusalLog& operator=(const RefusalLog&) = delete;
    ~RefusalLog();

    // Counts one refusal; true for the first of a run, which the caller logs.
    bool refuse() { return m_episode.refuse(); }
    // Ends the run; logs "ConnectionId=<id> refused <count> <requests> in a row" when it held more
    // than the one logged in full.
    void end();

private:
    const uint32_t m_connectionId;
    const std::string m_requests;
    const boost::log::trivial::severity_level m_level;
    NsCommon::RefusalEpisode m_episode;
};

} // namespace NsBridge
