#pragma once
// Logs at debug how long a handler ran: "Timing :: <name> :: <whole ms>ms".

#include <cstdint>
#include <string>

class TimingScope {
public:
    // `name` is a literal that outlives the scope.
    explicit TimingScope(const char* name);
    TimingScope(const TimingScope&) = delete;
    TimingScope& operator=(const TimingScope&) = delete;
    ~TimingScope();

private:
    int64_t m_startNanoseconds;
    const char* m_name;
};

// The line for a run of `elapsedNanoseconds`; milliseconds are truncated.
std::string TimingLine(const char* name, int64_t elapsedNanoseconds);
