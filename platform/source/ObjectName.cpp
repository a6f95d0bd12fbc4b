/*
 * Checks an object name by its length, its first character and a fixed set of allowed characters.
 */
#include "ObjectName.h"

#include <algorithm>
#include <cctype>

bool IsValidObjectName(const std::string& name)
{
    if (name.empty() || name.size() > 200 || name.front() == '.') {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](char c) {
        // The cast to unsigned char keeps isalnum defined for bytes above 127.
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '{' || c == '}';
    });
}
