#pragma once
// One process-wide timer thread that tells connections whose handshake or connect answer ran
// out of time.

#include <functional>
#include <memory>

class Watchdog {
public:
    // Calls `expired` (on the timer thread) after `milliseconds` unless `alive` has gone by then.
    static void arm(std::weak_ptr<void> alive, unsigned milliseconds, std::function<void()> expired);
};
