/*
 * Converts jsoncpp values into AMF property values for NetConnection call arguments. Null stays
 * null, and integers become int when they fit in int32 and double otherwise. Reals, strings and
 * booleans map directly, while arrays and objects recurse into strict arrays and AMF objects.
 * Nesting is counted on the way down, and a container at kMaxAmfDepth throws kAmfUnencodable.
 * serializeNCCallParams turns each element of the message's "params" into one argument and
 * serializes the list.
 */
#include "bridge/JsonToAmf.h"

#include "rtmp/Amf.h"
#include "rtmp/AmfValues.h"
#include "rtmp/Exception.h"
#include "rtmp/UserArguments.h"

#include <cstdint>
#include <limits>
#include <string>

namespace NsBridge {
namespace {

using NsKelCalvane::NsAmf::kAmfUnencodable;
using NsKelCalvane::NsAmf::kMaxAmfDepth;
using NsKelCalvane::NsAmf::TAmfObject;
using NsKelCalvane::NsAmf::TStrictArray;

// AMF0 numbers are doubles: an integer outside the int32 range travels as the double nearest
// to it (exact up to 2^53) instead of wrapping around.
std::shared_ptr<IPropertyValue> integerValue(int64_t value)
{
    // -5 stays an int; 3000000000 is past int32 and goes out as the double 3e9.
    if (value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max()) {
        return makePropertyValue(static_cast<int>(value));
    }
    return makePropertyValue(static_cast<double>(value));
}

std::shared_ptr<IPropertyValue> convert(const Json::Value& value, unsigned depth);

std::shared_ptr<IPropertyValue> convertArray(const Json::Value& array, unsigned depth)
{
    auto strictArray = std::make_shared<TStrictArray>();
    strictArray->m_items->reserve(array.size());
    for (const auto& element : array) {
        strictArray->m_items->push_back(convert(element, depth));
    }
    // The count is set from the filled list, so it matches the items.
    strictArray->m_count = static_cast<uint32_t>(strictArray->m_items->size());
    return makePropertyValue(strictArray);
}

std::shared_ptr<IPropertyValue> convertObject(const Json::Value& object, unsigned depth)
{
    // jsoncpp iterates members in ascending byte order of their names.
    auto members = std::make_shared<TAmfObject>();
    members->reserve(object.size());
    for (auto member = object.begin(); member != object.end(); ++member) {
        members->emplace_back(member.name(), convert(*member, depth));
    }
    return makePropertyValue(members);
}

std::shared_ptr<IPropertyValue> convert(const Json::Value& value, unsigned depth)
{
    switch (value.type()) {
    case Json::nullValue:
        return nullptr;
    case Json::intValue:
        return integerValue(value.asInt64());
    case Json::uintValue:
        // Only values above INT64_MAX, such as 2^64-1, take this path, because asInt64 would
        // reject them; the rest share the signed route.
        if (value.asUInt64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            return makePropertyValue(static_cast<double>(value.asUInt64()));
        }
        return integerValue(value.asInt64());
    case Json::realValue:
        return makePropertyValue(value.asDouble());
    case Json::stringValue: {
        const char* begin = nullptr;
        const char* end = nullptr;
        // Reading through begin and end keeps strings with embedded NUL bytes whole; a null begin
        // gives an empty string.
        value.getString(&begin, &end);
        return makePropertyValue(begin == nullptr ? std::string() : std::string(begin, end));
    }
    case Json::booleanValue:
        return makePropertyValue(value.asBool());
    case Json::arrayValue:
    case Json::objectValue:
        // Refused here already, before a deep browser value costs a deep recursion.
        if (depth >= kMaxAmfDepth) {
            // The top-level container is at depth 0 and each level adds one, so the container
            // nested kMaxAmfDepth levels deep is the first refused.
            throw Exception(kAmfUnencodable);
        }
        return value.isArray() ? convertArray(value, depth + 1) : convertObject(value, depth + 1);
    }
    return nullptr;
}

} // namespace

std::shared_ptr<IPropertyValue> serializeNCCallParamsInternal(const Json::Value& value)
{
    return convert(value, 0);
}

std::shared_ptr<IByteBuffer> serializeNCCallParams(const Json::Value& message)
{
    // A message that is not an object, or that lacks "params", leaves no arguments.
    const Json::Value& params = message.isObject() ? message["params"] : Json::Value::nullSingleton();
    auto arguments = std::make_shared<NsKelCalvane::NsAmf::TUserArguments>();
    // Scalar params such as 5 or "x" are skipped as well, giving an empty argument list.
    if (params.isArray() || params.isObject()) {
        // For an object the iteration gives the member values in name order; the names go.
        for (const auto& argument : params) {
            arguments->push_back(serializeNCCallParamsInternal(argument));
        }
    }
    return NsKelCalvane::NsAmf::getSerializedUserArguments(arguments);
}

} // namespace NsBridge
