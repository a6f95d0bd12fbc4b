#pragma once
// The warning about the frames one media queue of one browser drops, under the rule for every
// repeated line (CRateLimitedLog): the first drop after a quiet second is logged as it happens
// ("Dropped 21 audio frames for <host> (<ip>)"); the drops after it are counted, their lines
// and their frames, and one line a second tells of them, also when no further drop comes and
// when the queue goes. A browser that falls behind, or a worker that runs again after a stall
// and meets a backlog, so costs about one line a second, not one per dropped batch.
//
// Threads: Dropped from the queue's owner (under the session's mutex); the count line also from
// the log-flush task, hence the atomic frame count.

#include "platform/RateLimitedLog.h"
#include "platform/RateLimitedLogRegistry.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace NsBridge {

class CDroppedFramesLog {
public:
    // `kind` names the frames ("audio", "video"); `host` and `ip` the browser.
    CDroppedFramesLog(std::string kind, std::string host, std::string ip,
                      CRateLimitedLogRegistry& registry = CRateLimitedLogRegistry::Process());
    CDroppedFramesLog(const CDroppedFramesLog&) = delete;
    CDroppedFramesLog& operator=(const CDroppedFramesLog&) = delete;

    // Tells of `frames` frames dropped at once at `now` (steady clock, nanoseconds).
    void Dropped(uint32_t frames, int64_t nowNanoseconds);
    void Dropped(uint32_t frames) { Dropped(frames, RateLimitedLogNow()); }

private:
    // "Lines of dropped <kind> frames held back for <host> (<ip>): <lines> lines of <frames>
    // frames since the last such line".
    void WriteHeldBack(uint64_t lines);

    const std::string m_kind;
    const std::string m_host;
    const std::string m_ip;
    // Frames of the drops not yet told of. Signed: a count line may take a drop's frames just
    // before that drop's own line is let through, which then gives them back.
    std::atomic<int64_t> m_framesHeldBack{0};
    CRateLimitedLog m_limit; // last: it may write the count line while it goes
};

} // namespace NsBridge
