/*
 * Slows repeated failed credential checks from one client address using a debt per address. Each
 * failure moves the address's paid-off time one spacing past the later of now and its current
 * debt. A check may go ahead while the remaining debt is at most kFailureBurst − 1 spacings.
 * IPv4-mapped IPv6 addresses share the key of their IPv4 form. The map holds at most kMaxAddresses
 * entries and first drops paid-off ones when full.
 */
#include "supervisor/CredentialThrottle.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>

namespace NsSupervisor {

namespace {

// The debt an address may carry and still try once more.
constexpr int64_t kDebtLeftForOneTry =
    (CCredentialThrottle::kFailureBurst - 1) * CCredentialThrottle::kFailureSpacingNanoseconds;

} // namespace

std::string ThrottledAddressKey(std::string_view address)
{
    boost::system::error_code error;
    const auto parsed = boost::asio::ip::make_address(std::string(address), error);
    if (!error && parsed.is_v6() && parsed.to_v6().is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, parsed.to_v6()).to_string();
    }
    return std::string(address);
}

CCredentialThrottle::CCredentialThrottle(const ISupervisorClock& clock) : m_clock(clock) {}

// Returns how many nanoseconds to wait before the next check, or nullopt to check now. With a
// burst of 3 and spacing S, a debt of 2S still allows a try, while a debt of 2.5S means waiting
// 0.5S.
std::optional<int64_t> CCredentialThrottle::WaitBeforeCheck(std::string_view address)
{
    const int64_t now = m_clock.SteadyNanoseconds();
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_addresses.find(ThrottledAddressKey(address));
    if (found == m_addresses.end()) {
        return std::nullopt;
    }
    const int64_t debt = found->second.paidOffAt - now;
    if (debt <= kDebtLeftForOneTry) {
        return std::nullopt;
    }
    return debt - kDebtLeftForOneTry;
}

bool CCredentialThrottle::CountFailure(std::string_view address)
{
    const int64_t now = m_clock.SteadyNanoseconds();
    std::string key = ThrottledAddressKey(address);
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_addresses.find(key);
    if (found == m_addresses.end()) {
        if (m_addresses.size() >= kMaxAddresses) {
            makeRoom(now);
        }
        found = m_addresses.emplace(std::move(key), Debt{now}).first;
    }
    Debt& debt = found->second;
    // Debt builds from whichever is later, now or the existing paid-off time. Old, paid-off debt
    // therefore does not give extra tries.
    debt.paidOffAt = std::max(debt.paidOffAt, now) + kFailureSpacingNanoseconds;
    // True when this failure used up the last free try, so the next check must wait.
    return debt.paidOffAt - now > kDebtLeftForOneTry;
}

size_t CCredentialThrottle::TrackedAddressCount()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_addresses.size();
}

// Frees paid-off entries first. If none are paid off, drops the one entry whose debt ends soonest.
void CCredentialThrottle::makeRoom(int64_t now)
{
    std::erase_if(m_addresses, [now](const auto& entry) { return entry.second.paidOffAt <= now; });
    if (m_addresses.size() < kMaxAddresses) {
        return;
    }
    // The address closest to having all its tries back is the least loss.
    const auto leastIndebted =
        std::min_element(m_addresses.begin(), m_addresses.end(), [](const auto& left, const auto& right) {
            return left.second.paidOffAt < right.second.paidOffAt;
        });
    m_addresses.erase(leastIndebted);
}

} // namespace NsSupervisor
