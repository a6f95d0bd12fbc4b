/*
 * Checks control credentials against the configured user name and password, given either as two
 * request parameters or in an HTTP Basic Authorization header, and times scopes for the debug log.
 * A pair matches only when both configured values are nonempty, and each comparison runs over the
 * whole given text whatever the first difference. The Basic header's scheme is matched caselessly;
 * the rest is trimmed of spaces and tabs, decoded from padded base64 and split at its first colon,
 * so a password may contain colons.
 */
#include "supervisor/ControlAccess.h"

#include "supervisor/ControlQuery.h"
#include "supervisor/SupervisorClock.h"

#include <boost/log/trivial.hpp>

namespace NsSupervisor {

namespace {

// Equal texts, looked at in full whatever the first difference.
bool sameText(const std::string& given, const std::string& expected)
{
    // A length difference alone makes the result false. The loop still runs over all of given,
    // reading expected cyclically so the index stays in range when given is longer.
    unsigned char difference = given.size() == expected.size() ? 0 : 1;
    for (size_t i = 0; i < given.size(); ++i) {
        const unsigned char other = expected.empty() ? 0 : static_cast<unsigned char>(expected[i % expected.size()]);
        difference |= static_cast<unsigned char>(static_cast<unsigned char>(given[i]) ^ other);
    }
    return difference == 0;
}

// The value of one base64 digit; -1 for any other character.
int base64Digit(char c)
{
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    return c == '+' ? 62 : c == '/' ? 63 : -1;
}

// Padded base64 (RFC 4648); empty for anything else.
std::optional<std::string> decodeBase64(std::string_view text)
{
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    size_t padding = 0;
    // At most two trailing '=' count as padding. Any other '=' fails below as a non-digit.
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
        ++padding;
    }
    std::string decoded;
    uint32_t bits = 0;
    int bitCount = 0;
    for (size_t i = 0; i < text.size() - padding; ++i) {
        const int digit = base64Digit(text[i]);
        if (digit < 0) {
            return std::nullopt;
        }
        // Every 8 collected bits give one byte. Four digits (24 bits) give 3 bytes, three digits
        // before one '=' give 2, and two digits before '==' give 1; leftover bits under 8 are
        // dropped.
        bits = (bits << 6) | static_cast<uint32_t>(digit);
        bitCount += 6;
        if (bitCount >= 8) {
            bitCount -= 8;
            decoded.push_back(static_cast<char>((bits >> bitCount) & 0xFF));
        }
    }
    return decoded;
}

} // namespace

bool HasControlCredentials(const MasterConfig& config)
{
    return !config.szUserName.empty() && !config.szPassword.empty();
}

bool HasHalfControlCredentials(const MasterConfig& config)
{
    // True when exactly one of the two values is configured.
    return config.szUserName.empty() != config.szPassword.empty();
}

bool IsConfiguredPair(const std::string& user, const std::string& password, const MasterConfig& config)
{
    // With either configured value empty, no pair matches.
    if (!HasControlCredentials(config)) {
        return false;
    }
    // Both comparisons run before the results are combined, so a wrong user name does not skip the
    // password comparison.
    const bool userMatches = sameText(user, config.szUserName);
    const bool passwordMatches = sameText(password, config.szPassword);
    return userMatches && passwordMatches;
}

bool IsAuthorizedRequest(const std::map<std::string, std::string>& parameters, const MasterConfig& config)
{
    const auto user = parameters.find("username");
    const auto password = parameters.find("password");
    if (user == parameters.end() || password == parameters.end()) {
        return false;
    }
    return IsConfiguredPair(user->second, password->second, config);
}

std::optional<std::pair<std::string, std::string>> ReadBasicCredentials(std::string_view authorization)
{
    constexpr std::string_view kScheme = "Basic ";
    if (!StartsWithCaseless(authorization, kScheme)) {
        return std::nullopt;
    }
    std::string_view encoded = authorization.substr(kScheme.size());
    while (!encoded.empty() && (encoded.front() == ' ' || encoded.front() == '\t')) {
        encoded.remove_prefix(1);
    }
    while (!encoded.empty() && (encoded.back() == ' ' || encoded.back() == '\t')) {
        encoded.remove_suffix(1);
    }
    const auto decoded = decodeBase64(encoded);
    const size_t colon = decoded ? decoded->find(':') : std::string::npos;
    if (colon == std::string::npos) {
        return std::nullopt;
    }
    // Split at the first colon; everything after it, colons included, is the password.
    return std::make_pair(decoded->substr(0, colon), decoded->substr(colon + 1));
}

bool IsAuthorizedBasic(std::string_view authorization, const MasterConfig& config)
{
    const auto credentials = ReadBasicCredentials(authorization);
    return credentials && IsConfiguredPair(credentials->first, credentials->second, config);
}

// Starts timing at construction with the system steady clock; the destructor logs the elapsed
// milliseconds at debug level.
ScopedTimer::ScopedTimer(std::string name)
    : m_name(std::move(name)), m_startNanoseconds(SystemSupervisorClock().SteadyNanoseconds())
{
}

ScopedTimer::~ScopedTimer()
{
    BOOST_LOG_TRIVIAL(debug) << m_name << " took "
                             << NanosecondsToMilliseconds(SystemSupervisorClock().SteadyNanoseconds() - m_startNanoseconds)
                             << "ms";
}

} // namespace NsSupervisor
