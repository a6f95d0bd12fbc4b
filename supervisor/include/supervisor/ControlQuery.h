#pragma once
// The texts of a control request as the endpoints read them: the endpoint name of the target,
// the parameters of a query string or form body, and numbers within parameters. Nothing is
// percent-decoded: escapes and "+" reach the endpoints as they were sent.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace NsSupervisor {

using QueryParameters = std::map<std::string, std::string>;

// The target's path without its leading "/" and without the query ("/healthCheck?x=1" gives
// "healthCheck"); a path of several segments keeps its inner "/" and so matches no endpoint.
std::string EndpointName(std::string_view target);

// The query of the target, after "?"; empty when there is none.
std::string_view QueryOf(std::string_view target);

// A query string (one leading "?" dropped): parts between "&", empty ones skipped; "k=v" gives
// k and v (further "=" belong to v); a part without "=" gives itself as key with an empty
// value. A later key replaces an earlier one.
QueryParameters ParseQueryW(std::string_view query);

// A form body: as ParseQueryW without dropping "?", but a part without "=" gives itself as
// key and as value.
QueryParameters ParseQuery(std::string_view body);

// The unsigned decimal number at the start of `text` after white space, read as a stream
// extraction reads it (it stops at the first non-digit); empty when no digit comes first or
// the number does not fit 32 bits.
std::optional<uint32_t> ReadLeadingUnsigned(std::string_view text);

// Letters compared without case (ASCII).
bool EqualsCaseless(std::string_view text, std::string_view other);
bool StartsWithCaseless(std::string_view text, std::string_view prefix);

} // namespace NsSupervisor
