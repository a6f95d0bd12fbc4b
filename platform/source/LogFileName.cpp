/*
 * Splits a log file name made of the prefix, the process id, '_', a tick, '_', a counter and
 * ".log" into its three numbers, and rejects any other shape.
 */
#include "platform/LogFileName.h"

#include <charconv>
#include <climits>

namespace {

// Reads one decimal number at the start of `text` and the separator after it.
std::optional<uint64_t> takeNumber(std::string_view& text, std::string_view separator)
{
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars accepts no sign or leading space, so each part must begin with a digit; a value
    // beyond 64 bits fails too.
    if (error != std::errc() || end == text.data()) {
        return std::nullopt;
    }
    text.remove_prefix(static_cast<size_t>(end - text.data()));
    if (text.substr(0, separator.size()) != separator) {
        return std::nullopt;
    }
    text.remove_prefix(separator.size());
    return value;
}

} // namespace

std::optional<LogFileName> ParseLogFileName(std::string_view fileName, std::string_view prefix)
{
    if (fileName.substr(0, prefix.size()) != prefix) {
        return std::nullopt;
    }
    std::string_view rest = fileName.substr(prefix.size());
    const auto pid = takeNumber(rest, "_");
    const auto tick = pid ? takeNumber(rest, "_") : std::nullopt;
    const auto counter = tick ? takeNumber(rest, ".log") : std::nullopt;
    // Example: with prefix "srv_", "srv_123_456_7.log" gives pid 123, tick 456 and counter 7. A
    // pid of 0 or above INT_MAX, or any text after ".log", is rejected.
    if (!counter || !rest.empty() || *pid == 0 || *pid > static_cast<uint64_t>(INT_MAX)) {
        return std::nullopt;
    }
    return LogFileName{static_cast<pid_t>(*pid), *tick, *counter};
}
