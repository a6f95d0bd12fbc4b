#pragma once
// The log of one kind of refused request of one browser connection, rate limited like every
// repeated line (CRateLimitedLog): the first refusal after a quiet second is logged in full by
// the caller; the rest are counted, and their count is logged at most once a second, also
// when no further request comes, and when the connection ends. Accepted requests in between
// change nothing, so a browser that keeps sending a refused request costs about one line a
// second, not one per request.
//
// Threads: any (the limiter takes its own lock).

#include "platform/RateLimitedLog.h"
#include "platform/RateLimitedLogRegistry.h"

#include <boost/log/trivial.hpp>

#include <cstdint>
#include <string>

namespace NsBridge {

class RefusalLog {
public:
    // `requests` names what was refused in the count line ("streams", "calls of unknown type").
    RefusalLog(uint32_t connectionId, std::string requests, boost::log::trivial::severity_level level,
               CRateLimitedLogRegistry& registry = CRateLimitedLogRegistry::Process());
    RefusalLog(const RefusalLog&) = delete;
    RefusalLog& operator=(const RefusalLog&) = delete;

    // Counts one refusal at `now` (steady clock, nanoseconds); true when the caller logs it in
    // full. When refusals were held back since the last line, the count line stands for them
    // and this one instead, and the answer is false.
    bool refuse(int64_t nowNanoseconds);
    bool refuse() { return refuse(RateLimitedLogNow()); }

private:
    // "ConnectionId=<id> refused <count> <requests> since the last line about them".
    void writeCount(uint64_t refused) const;

    const uint32_t m_connectionId;
    const std::string m_requests;
    const boost::log::trivial::severity_level m_level;
    CRateLimitedLog m_limit; // last: it may write the count line while it goes
};

} // namespace NsBridge
