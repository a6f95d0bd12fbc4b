// The slow-down of password guessing per source address, on a clock that stands still: how
// many failures pass, who is slowed and for how long, and the bound of the address table.

#include "supervisor/CredentialThrottle.h"

#include "FakeClock.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace NsSupervisor;

namespace {

constexpr int64_t kSpacingMs = CCredentialThrottle::kFailureSpacingNanoseconds / 1000000;

std::optional<int64_t> waitMs(CCredentialThrottle& throttle, const std::string& address)
{
    const auto wait = throttle.WaitBeforeCheck(address);
    return wait ? std::optional<int64_t>(*wait / 1000000) : std::nullopt;
}

// One request that needs credentials: checked for a slow-down first, then, when let through
// and wrong, counted as a failure.
struct Request {
    const char* name;
    int64_t advanceMs; // the clock moves on before it
    std::string address;
    bool wrongPassword;
    std::optional<int64_t> waitMs; // what the check answers; nothing: let through
};

TEST(CredentialThrottleTest, FailuresPastTheBurstAreSlowedUntilTheNextTryPerAddress)
{
    StoppedClock clock;
    CCredentialThrottle throttle(clock);
    static_assert(CCredentialThrottle::kFailureBurst == 5, "the table below guesses five times at once");
    const Request requests[] = {
        {"guess 1", 0, "127.0.0.1", true, std::nullopt},
        {"guess 2", 0, "127.0.0.1", true, std::nullopt},
        {"guess 3", 0, "127.0.0.1", true, std::nullopt},
        {"guess 4", 0, "127.0.0.1", true, std::nullopt},
        {"guess 5", 0, "127.0.0.1", true, std::nullopt},
        {"guess 6 at once", 0, "127.0.0.1", true, kSpacingMs},
        {"the right password at once", 0, "127.0.0.1", false, kSpacingMs},
        {"the same address IPv4-mapped", 0, "::ffff:127.0.0.1", true, kSpacingMs},
        {"another address", 0, "127.0.0.2", true, std::nullopt},
        {"before the next try", kSpacingMs - 1, "127.0.0.1", true, 1},
        {"the next try", 1, "127.0.0.1", true, std::nullopt},
        {"slowed again after it", 0, "::ffff:127.0.0.1", true, kSpacingMs},
        {"the right password once the guessing stopped", kSpacingMs, "127.0.0.1", false, std::nullopt},
        {"every try back a burst later", CCredentialThrottle::kFailureBurst * kSpacingMs, "127.0.0.1", true,
         std::nullopt},
        {"guess 2 of the new burst", 0, "127.0.0.1", true, std::nullopt},
    };
    for (const Request& request : requests) {
        clock.Advance(request.advanceMs);
        EXPECT_EQ(waitMs(throttle, request.address), request.waitMs) << request.name;
        if (!request.waitMs && request.wrongPassword) {
            throttle.CountFailure(request.address);
        }
    }
}

TEST(CredentialThrottleTest, TheFailureThatSpendsTheLastTryTellsSo)
{
    StoppedClock clock;
    CCredentialThrottle throttle(clock);
    for (int64_t failure = 1; failure < CCredentialThrottle::kFailureBurst; ++failure) {
        EXPECT_FALSE(throttle.CountFailure("127.0.0.1")) << failure;
    }
    EXPECT_TRUE(throttle.CountFailure("127.0.0.1"));
    clock.Advance(kSpacingMs);
    EXPECT_TRUE(throttle.CountFailure("127.0.0.1")) << "the one try earned back is spent at once";
}

// Guesses from ever new addresses cost a bounded table, and do not push out an address that
// is slowed down now.
TEST(CredentialThrottleTest, TheTableStaysBoundedAndKeepsTheGuesser)
{
    StoppedClock clock;
    CCredentialThrottle throttle(clock);
    for (int64_t failure = 0; failure < CCredentialThrottle::kFailureBurst; ++failure) {
        throttle.CountFailure("127.0.0.1");
    }
    const size_t others = CCredentialThrottle::kMaxAddresses + 256;
    for (size_t i = 0; i < others; ++i) {
        throttle.CountFailure("127.1." + std::to_string(i / 256) + "." + std::to_string(i % 256));
        ASSERT_LE(throttle.TrackedAddressCount(), CCredentialThrottle::kMaxAddresses) << i;
    }
    EXPECT_EQ(waitMs(throttle, "127.0.0.1"), kSpacingMs);
    EXPECT_EQ(waitMs(throttle, "127.1.0.0"), std::nullopt) << "one failure leaves tries";

    // Addresses whose tries are all back go when a new one needs room.
    clock.Advance(CCredentialThrottle::kFailureBurst * kSpacingMs);
    throttle.CountFailure("127.2.0.0");
    EXPECT_EQ(throttle.TrackedAddressCount(), 1u);
}

TEST(CredentialThrottleTest, AnIPv4MappedAddressCountsAsItsIPv4Address)
{
    const struct {
        const char* given;
        const char* key;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"::ffff:127.0.0.1", "127.0.0.1"},
        {"::FFFF:127.0.0.9", "127.0.0.9"},
        {"::ffff:7f00:1", "127.0.0.1"},
        {"::1", "::1"},
        {"::127.0.0.1", "::127.0.0.1"},
        {"", ""},
        {"not an address", "not an address"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ThrottledAddressKey(c.given), c.key) << c.given;
    }
}

} // namespace
