#pragma once
// What the control interface's handlers use: the credential test of a POST request and the
// timing of a request.

#include "supervisor/MasterConfig.h"

#include <cstdint>
#include <map>
#include <string>

// True when the form carries "username" and "password" equal to the configured ones. With
// no credentials configured nothing is authorised. The comparison takes the same time
// wherever the texts differ.
bool IsAuthorizedRequest(const std::map<std::string, std::string>& parameters, const MasterConfig& config);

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
