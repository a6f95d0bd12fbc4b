#include "supervisor/ControlAccess.h"

#include "supervisor/SupervisorClock.h"

#include <boost/log/trivial.hpp>

namespace {

// Equal texts, looked at in full whatever the first difference.
bool sameText(const std::string& given, const std::string& expected)
{
    unsigned char difference = given.size() == expected.size() ? 0 : 1;
    for (size_t i = 0; i < given.size(); ++i) {
        const unsigned char other = expected.empty() ? 0 : static_cast<unsigned char>(expected[i % expected.size()]);
        difference |= static_cast<unsigned char>(static_cast<unsigned char>(given[i]) ^ other);
    }
    return difference == 0;
}

} // namespace

bool IsAuthorizedRequest(const std::map<std::string, std::string>& parameters, const MasterConfig& config)
{
    if (config.szUserName.empty() && config.szPassword.empty()) {
        return false;
    }
    const auto user = parameters.find("username");
    const auto password = parameters.find("password");
    if (user == parameters.end() || password == parameters.end()) {
        return false;
    }
    const bool userMatches = sameText(user->second, config.szUserName);
    const bool passwordMatches = sameText(password->second, config.szPassword);
    return userMatches && passwordMatches;
}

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
