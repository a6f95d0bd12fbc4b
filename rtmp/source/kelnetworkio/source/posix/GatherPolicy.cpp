#include "GatherPolicy.h"

bool GatherPolicy::afterPass(Clock::time_point woken, int served)
{
    m_servedInWindow += served;
    const auto elapsed = woken - m_windowStart;
    if (elapsed >= m_pause * kWindowPauses) {
        // Busy when the window saw at least kWorthwhilePerPause readiness per pause of its length
        // (a window that ends after an idle stretch counts that stretch too).
        m_busy = m_servedInWindow * m_pause.count() >=
                 kWorthwhilePerPause * std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
        m_windowStart = woken;
        m_servedInWindow = 0;
    }
    const bool soonAfterReadiness = served == 1 && woken - m_lastReadiness < m_pause;
    if (served > 0) {
        m_lastReadiness = woken;
    }
    return m_busy && (served > 1 || soonAfterReadiness);
}
