/*
 * Keeps a process-wide cap on bytes queued but not yet sent, shared by every scheduler through
 * process(). The free functions read and set the cap and read the total held.
 */
#include "UnsentByteBudget.h"

#include "rtmp/MessageScheduler.h"

UnsentByteBudget& UnsentByteBudget::process()
{
    // Never destroyed: schedulers of connections that outlive static destruction still give
    // their bytes back.
    static UnsentByteBudget* const budget = new UnsentByteBudget(kDefaultMaxUnsentBytesPerProcess);
    return *budget;
}

bool UnsentByteBudget::tryTake(uint64_t bytes)
{
    const uint64_t cap = limit();
    uint64_t held = m_held.load(std::memory_order_relaxed);
    do {
        // Written as held > cap - bytes so the sum cannot overflow. Example: cap 1000, held 900,
        // bytes 200 gives 900 > 800, so the take is refused. A failed exchange reloads held and
        // the loop checks again.
        if (bytes > cap || held > cap - bytes) {
            return false;
        }
    } while (!m_held.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    return true;
}

uint64_t getMaxUnsentBytesPerProcess()
{
    return UnsentByteBudget::process().limit();
}

void setMaxUnsentBytesPerProcess(uint64_t bytes)
{
    UnsentByteBudget::process().setLimit(bytes);
}

uint64_t getUnsentBytesOfProcess()
{
    return UnsentByteBudget::process().held();
}
