#pragma once
// Slows password guessing on the control interface down per source address: each address may
// fail the credential check kFailureBurst times in a row, and earns one more try every
// kFailureSpacingNanoseconds (a token bucket). An address with no try left is refused before
// its credentials are looked at, until its next try is due; so a guesser gets a few tries a
// second, and the right password gets in a fraction of a second after the guessing stops.
// Requests to open endpoints never come here; a request to a guarded one without credentials
// counts as a failure.
//
// The table holds at most kMaxAddresses addresses: an address whose tries are all back is
// dropped, as it stands where an unknown one does; when the table is full of addresses that
// failed lately, the one with the most tries left makes room for a new one.
//
// Any thread may call; m_mutex guards m_addresses.

#include "supervisor/SupervisorClock.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace NsSupervisor {

// The text an address is counted under: an IPv4-mapped IPv6 address ("::ffff:127.0.0.1") as its
// IPv4 address; any other text as it stands.
std::string ThrottledAddressKey(std::string_view address);

class CCredentialThrottle {
public:
    static constexpr int64_t kFailureBurst = 5;
    static constexpr int64_t kFailureSpacingNanoseconds = 200'000'000; // five tries a second
    static constexpr size_t kMaxAddresses = 4096;

    explicit CCredentialThrottle(const ISupervisorClock& clock);
    CCredentialThrottle(const CCredentialThrottle&) = delete;
    CCredentialThrottle& operator=(const CCredentialThrottle&) = delete;

    // How long the address has to wait before its credentials are checked again (nanoseconds,
    // above 0); nothing when they may be checked now.
    std::optional<int64_t> WaitBeforeCheck(std::string_view address);
    // Counts a failed check of the address's credentials; true when it has no try left now,
    // which its next request learns from WaitBeforeCheck.
    bool CountFailure(std::string_view address);

    size_t TrackedAddressCount();

private:
    // Spent tries as the time at which all of them are back: an address can fail again while
    // that lies less than kFailureBurst spacings ahead.
    struct Debt {
        int64_t paidOffAt = 0; // steady nanoseconds
    };

    // Drops the addresses whose tries are all back, or else the one with the most tries left.
    void makeRoom(int64_t now);

    const ISupervisorClock& m_clock;
    std::mutex m_mutex;
    std::unordered_map<std::string, Debt> m_addresses; // guarded by m_mutex
};

} // namespace NsSupervisor
