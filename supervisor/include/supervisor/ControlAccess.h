#pragma once
// What the control interface's handlers use: the credential tests of a POST form and of an
// HTTP Basic authorization, and the timing of a request.

#include "supervisor/MasterConfig.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace NsSupervisor {

// True when the form carries "username" and "password" equal to the configured ones. With
// no credentials configured nothing is authorised. The comparison takes the same time
// wherever the texts differ.
bool IsAuthorizedRequest(const std::map<std::string, std::string>& parameters, const MasterConfig& config);

// True when both the user name and the password are configured; without the pair nothing is
// authorised.
bool HasControlCredentials(const MasterConfig& config);

// True when only one of the two is configured: a setting that authorises nothing.
bool HasHalfControlCredentials(const MasterConfig& config);

// True when the pair equals the configured one (compared in constant time); false while
// nothing is configured.
bool IsConfiguredPair(const std::string& user, const std::string& password, const MasterConfig& config);

// The user name and password of an "Authorization: Basic <base64 of user:password>" value;
// empty for any other scheme or for text that is not such a pair.
std::optional<std::pair<std::string, std::string>> ReadBasicCredentials(std::string_view authorization);

// True when the Authorization header value carries the configured pair (Basic).
bool IsAuthorizedBasic(std::string_view authorization, const MasterConfig& config);

// Logs at debug "<name> took <whole ms>ms" when it goes.
class ScopedTimer {
public:
    explicit ScopedTimer(std::string name);
    ScopedTimer(const ScopedTimer&) = delete;
    ScopedTimer& operator=(const ScopedTimer&) = delete;
    ~ScopedTimer();

private:
    std::string m_name;
    int64_t m_startNanoseconds;
};

} // namespace NsSupervisor
