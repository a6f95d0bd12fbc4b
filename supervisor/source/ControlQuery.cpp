/*
 * Splits request targets into a path and a query, and reads simple values from them. The text
 * before '?' becomes an endpoint name without its leading slash. The text after '?' is split on
 * '&' into key/value pairs: empty parts are skipped, and a later duplicate key overwrites an
 * earlier one. Also parses a leading unsigned 32-bit number and compares text ignoring case.
 */
#include "supervisor/ControlQuery.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace NsSupervisor {

namespace {

// Chooses what a part without '=' maps to: an empty string, or the part's own text.
enum class KeyOnlyPart { kEmptyValue, kKeyAsValue };

QueryParameters parseParts(std::string_view text, KeyOnlyPart keyOnly)
{
    QueryParameters parameters;
    while (!text.empty()) {
        const size_t end = text.find('&');
        const std::string_view part = text.substr(0, end);
        // Example: "a=1&&b" gives the parts "a=1", "" (skipped) and "b". After the last '&' the
        // rest becomes empty and the loop ends.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (part.empty()) {
            continue;
        }
        const size_t equals = part.find('=');
        if (equals != std::string_view::npos) {
            // Splits at the first '=' only, so "k=a=b" maps k to "a=b". Assigning by key means a
            // repeated key keeps its last value.
            parameters[std::string(part.substr(0, equals))] = std::string(part.substr(equals + 1));
        } else {
            parameters[std::string(part)] = keyOnly == KeyOnlyPart::kKeyAsValue ? std::string(part) : std::string();
        }
    }
    return parameters;
}

} // namespace

std::string EndpointName(std::string_view target)
{
    std::string_view path = target.substr(0, target.find('?'));
    if (!path.empty() && path.front() == '/') {
        path.remove_prefix(1);
    }
    return std::string(path);
}

std::string_view QueryOf(std::string_view target)
{
    const size_t question = target.find('?');
    return question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
}

QueryParameters ParseQueryW(std::string_view query)
{
    // A leading '?' is dropped, so a full query and the text after its '?' parse alike.
    if (!query.empty() && query.front() == '?') {
        query.remove_prefix(1);
    }
    return parseParts(query, KeyOnlyPart::kEmptyValue);
}

QueryParameters ParseQuery(std::string_view body)
{
    return parseParts(body, KeyOnlyPart::kKeyAsValue);
}

std::optional<uint32_t> ReadLeadingUnsigned(std::string_view text)
{
    size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])) != 0) {
        ++at;
    }
    if (at < text.size() && text[at] == '+') {
        ++at;
    }
    if (at == text.size() || std::isdigit(static_cast<unsigned char>(text[at])) == 0) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) != 0; ++at) {
        value = value * 10 + static_cast<uint64_t>(text[at] - '0');
        // Checked after each digit in 64-bit arithmetic, so "4294967296" fails instead of
        // wrapping. Digits after the number stop the loop, so "12abc" gives 12.
        if (value > std::numeric_limits<uint32_t>::max()) {
            return std::nullopt;
        }
    }
    return static_cast<uint32_t>(value);
}

bool EqualsCaseless(std::string_view text, std::string_view other)
{
    return text.size() == other.size() &&
           std::equal(text.begin(), text.end(), other.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

bool StartsWithCaseless(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && EqualsCaseless(text.substr(0, prefix.size()), prefix);
}

} // namespace NsSupervisor
