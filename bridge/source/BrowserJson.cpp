/*
 * Parses browser text into JSON and reads its members and values leniently. A parse failure,
 * including nesting past the reader's stack limit, comes back as an empty optional instead of an
 * exception. The Value readers accept either a JSON value or its text form, converting strings
 * with the C library. The Member readers look a name up through memberOrNull, so an absent member
 * reads like a null value. ToCompactJson writes a value back on one line without comments.
 */
#include "bridge/BrowserJson.h"

#include <json/reader.h>
#include <json/writer.h>

#include <strings.h>

#include <cstdlib>
#include <memory>
#include <sstream>

namespace NsBridge {

namespace {

// A null message or an absent name gives the static null, so the returned reference outlives the
// call; for example {"a":1} asked for "b" yields that null, and find never adds the member.
const Json::Value& memberOrNull(const Json::Value& message, const char* name)
{
    static const Json::Value null;
    if (!message.isObject()) {
        return message.isNull() ? null : message[name]; // throws for arrays and scalars
    }
    const Json::Value* found = message.find(name, name + std::char_traits<char>::length(name));
    return found ? *found : null;
}

} // namespace

std::optional<Json::Value> ParseBrowserText(const char* text, size_t length)
{
    Json::CharReaderBuilder builder;
    // Comments are accepted, any value may be the root, and the stack limit caps nesting depth;
    // past it the reader throws, which is caught below.
    builder["allowComments"] = true;
    builder["strictRoot"] = false;
    builder["collectComments"] = false;
    builder["stackLimit"] = 1000;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    try {
        if (!reader->parse(text, text + length, &value, &errors)) {
            return std::nullopt;
        }
    } catch (const Json::Exception&) {
        return std::nullopt; // nested deeper than the stack limit
    }
    return value;
}

BrowserText ReadBrowserText(const char* text, size_t length)
{
    // The byte length travels with the parse result, narrowed to 32 bits.
    return BrowserText{static_cast<uint32_t>(length), ParseBrowserText(text, length)};
}

std::string ToCompactJson(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["commentStyle"] = "None";
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

std::string ValueText(const Json::Value& value)
{
    return value.asString();
}

int32_t ValueInt(const Json::Value& value)
{
    // A string goes through atoi, so "12abc" reads as 12 and "abc" as 0 rather than failing.
    return value.isString() ? std::atoi(value.asCString()) : value.asInt();
}

uint32_t ValueUInt(const Json::Value& value)
{
    // Strings are read in base 10 up to the first character that is not a digit.
    return value.isString() ? static_cast<uint32_t>(std::strtoul(value.asCString(), nullptr, 10)) : value.asUInt();
}

double ValueDouble(const Json::Value& value)
{
    return value.isString() ? std::atof(value.asCString()) : value.asDouble();
}

bool ValueBool(const Json::Value& value)
{
    if (value.isString()) {
        // Only the text true, in any letter case, is true; "1" and "yes" read as false.
        return ::strcasecmp(value.asCString(), "true") == 0;
    }
    if (value.isDouble()) {
        return value.asDouble() != 0.0; // NaN counts as true
    }
    return value.asBool();
}

std::string MemberText(const Json::Value& message, const char* name)
{
    return ValueText(memberOrNull(message, name));
}

int32_t MemberInt(const Json::Value& message, const char* name)
{
    return ValueInt(memberOrNull(message, name));
}

uint32_t MemberUInt(const Json::Value& message, const char* name)
{
    return ValueUInt(memberOrNull(message, name));
}

double MemberDouble(const Json::Value& message, const char* name)
{
    return ValueDouble(memberOrNull(message, name));
}

bool MemberBool(const Json::Value& message, const char* name)
{
    return ValueBool(memberOrNull(message, name));
}

bool MemberBoolOr(const Json::Value& message, const char* name, bool fallback)
{
    // A missing member, or a message that is not an object, yields the fallback; a present member,
    // even null, goes through MemberBool.
    if (!message.isObject() || !message.isMember(name)) {
        return fallback;
    }
    return MemberBool(message, name);
}

} // namespace NsBridge
