#pragma once
// JSON of the browser protocol: reading one text message, writing a compact answer, and the
// member conversions that also accept texts ("12" as a number, "TRUE" as a boolean).

#include <json/value.h>

#include <cstdint>
#include <optional>
#include <string>

namespace NsBridge {

// One JSON value of any kind, comments allowed, nested at most 1000 deep. Empty when the text
// is not JSON.
std::optional<Json::Value> ParseBrowserText(const char* text, size_t length);

// A browser's text message as its handler takes it: its length and its JSON (empty when the
// text is not JSON).
struct BrowserText {
    uint32_t length = 0;
    std::optional<Json::Value> json;
};
BrowserText ReadBrowserText(const char* text, size_t length);

// No line breaks, no blanks; members in name order.
std::string ToCompactJson(const Json::Value& value);

// Member readers. A missing member reads like null. Texts convert as atoi, strtoul, atof and
// a case-insensitive "true"; everything else as jsoncpp does (which throws for arrays and
// objects, and for numbers out of range).
std::string MemberText(const Json::Value& message, const char* name);
int32_t MemberInt(const Json::Value& message, const char* name);
uint32_t MemberUInt(const Json::Value& message, const char* name);
double MemberDouble(const Json::Value& message, const char* name);
bool MemberBool(const Json::Value& message, const char* name);
// The member read as a boolean when present, else `fallback`.
bool MemberBoolOr(const Json::Value& message, const char* name, bool fallback);

// The same conversions for a value itself.
std::string ValueText(const Json::Value& value);
int32_t ValueInt(const Json::Value& value);
uint32_t ValueUInt(const Json::Value& value);
double ValueDouble(const Json::Value& value);
bool ValueBool(const Json::Value& value);

} // namespace NsBridge
