#pragma once
// Reading config.ini. A value that is present but does not convert is logged with its key
// and ends the program with exit code 1.

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

using ConfigTree = boost::property_tree::ptree;

// Reads "config.ini" from the folder of `programPath` (the current folder when the path has
// no "/"). A file that is missing or does not parse as INI leaves the tree empty.
void LoadConfigIni(const std::string& programPath, ConfigTree& tree);

// Logs the key and its text at fatal level, flushes the log and exits with code 1.
[[noreturn]] void ExitOnBadConfigValue(const std::string& key, const std::string& text);

// The value of "Section.key" converted to T; empty when the key is missing. Negative text for
// an unsigned type counts as a value that does not convert.
template <typename T>
std::optional<T> ReadConfigValue(const ConfigTree& tree, const std::string& key)
{
    const auto child = tree.get_child_optional(key);
    if (!child) {
        return std::nullopt;
    }
    const auto value = child->get_value_optional<T>();
    if constexpr (std::is_unsigned_v<T> && !std::is_same_v<T, bool>) {
        // Stream extraction takes "-1" for an unsigned type and wraps it round.
        const std::string& text = child->data();
        const size_t first = text.find_first_not_of(" \t");
        if (first != std::string::npos && text[first] == '-') {
            ExitOnBadConfigValue(key, text);
        }
    }
    if (!value) {
        ExitOnBadConfigValue(key, child->data());
    }
    return *value;
}

template <typename T>
T GetConfigValue(const ConfigTree& tree, const std::string& key, const T& defaultValue)
{
    return ReadConfigValue<T>(tree, key).value_or(defaultValue);
}

// The [Logging] settings that both programs share.
struct LogConfig {
    std::string logFolder; // absolute, ending with "/"
    int32_t logLevel = 2;
    int32_t logFileSize = 10; // MB
};

// Level 0 to 5 (else 2), the log folder (relative to the program folder, created with its
// parents, the program folder when that fails) and the file size in MB (1 or more, else 10).
LogConfig ReadLoggingConfig(const ConfigTree& tree);

// [Logging] logFlushInterval in seconds; 0 when missing.
int32_t ReadLogFlushInterval(const ConfigTree& tree);
