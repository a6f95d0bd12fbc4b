#include "bridge/AmfToJson.h"
#include "JsonTesting.h"

#include "rtmp/Amf.h"

#include <gtest/gtest.h>

#include <cstdio>

using namespace NsBridge;
using NsBridgeTest::compactJson;
using NsBridgeTest::hex;

namespace {

constexpr const char* kOne = "00 3F F0 00 00 00 00 00 00";
constexpr const char* kTwo = "00 40 00 00 00 00 00 00 00";

std::string argumentsJson(const std::string& amf)
{
    Json::Value out;
    EXPECT_TRUE(deserializeNCCallParams(amf.data(), static_cast<unsigned>(amf.size()), out));
    return compactJson(out);
}

std::string join(std::initializer_list<std::string> parts)
{
    std::string all;
    for (const auto& part : parts) {
        all += part + " ";
    }
    return all;
}

std::string repeat(const std::string& text, unsigned times)
{
    std::string all;
    for (unsigned i = 0; i < times; ++i) {
        all += text;
    }
    return all;
}

// A big-endian 16-bit number in hex, with a blank after it.
std::string u16(unsigned value)
{
    char text[8];
    std::snprintf(text, sizeof text, "%02X %02X ", (value >> 8) & 0xFF, value & 0xFF);
    return text;
}

// Deepest nesting level of containers in a JSON value (a scalar is 0).
unsigned depthOf(const Json::Value& value)
{
    unsigned deepest = 0;
    if (value.isArray() || value.isObject()) {
        for (const auto& child : value) {
            deepest = std::max(deepest, depthOf(child));
        }
        return deepest + 1;
    }
    return 0;
}

struct AmfCase {
    std::string amf;  // hex
    const char* json;
};

} // namespace

TEST(AmfToJson, ArgumentsBecomeNumberedMembers)
{
    const AmfCase cases[] = {
        {join({kOne, "02 00 01 78"}), R"({"arg_0":1.0,"arg_1":"x"})"},
        // Null and undefined inside the list stay in place, and the list goes on.
        {join({"02 00 01 78 05", kTwo}), R"({"arg_0":"x","arg_1":null,"arg_2":2.0})"},
        {join({"06 01 00"}), R"({"arg_0":null,"arg_1":false})"},
        {join({"11 01", kOne}), R"({"arg_0":null,"arg_1":1.0})"},
        // The list ends before the first value that cannot be read.
        {join({kOne, "FF", kTwo}), R"({"arg_0":1.0})"},
        {join({kOne, "00 40 00"}), R"({"arg_0":1.0})"},
        {"", "null"},
        {"FF", "null"},
        {"11 04 05", R"({"arg_0":5})"},
        {"00 7F F8 00 00 00 00 00 00", R"({"arg_0":null})"},
        {"00 7F F0 00 00 00 00 00 00 00 FF F0 00 00 00 00 00 00", R"({"arg_0":1e+9999,"arg_1":-1e+9999})"},
        // Strict array [1, [2, 3], null].
        {"0A 00 00 00 03 00 3F F0 00 00 00 00 00 00 0A 00 00 00 02 00 40 00 00 00 00 00 00 00 "
         "00 40 08 00 00 00 00 00 00 05",
         R"({"arg_0":[1.0,[2.0,3.0],null]})"},
        // The SDK's readers end a string at its first NUL byte (a named member made from a
        // value that holds one keeps it: OtherKindsAreNamedAsText).
        {"02 00 03 61 00 62 0A 00 00 00 01 11 06 07 61 00 62", R"({"arg_0":"a","arg_1":["a"]})"},
        // ECMA array (its count is not used) and object; a later member of the same name wins.
        {"08 00 00 00 05 00 01 61 00 3F F0 00 00 00 00 00 00 00 00 09", R"({"arg_0":{"a":1.0}})"},
        {"03 00 01 61 00 3F F0 00 00 00 00 00 00 00 01 61 00 40 00 00 00 00 00 00 00 00 00 09",
         R"({"arg_0":{"a":2.0}})"},
        {"03 00 00 09 0A 00 00 00 00", R"({"arg_0":{},"arg_1":[]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.amf);
        EXPECT_EQ(argumentsJson(hex(c.amf)), c.json);
    }
}

TEST(AmfToJson, DatesAreIsoTextsWithMilliseconds)
{
    const AmfCase cases[] = {
        {"0B 00 00 00 00 00 00 00 00 00 00", R"({"arg_0":"1970-01-01T00:00:00.000Z"})"},
        {"0B 40 97 70 00 00 00 00 00 00 00", R"({"arg_0":"1970-01-01T00:00:01.500Z"})"},
        {"0B 40 8F 68 00 00 00 00 00 00 00", R"({"arg_0":"1970-01-01T00:00:01.005Z"})"},
        // The zone field is not part of the instant.
        {"0B 00 00 00 00 00 00 00 00 00 3C", R"({"arg_0":"1970-01-01T00:00:00.000Z"})"},
        {"0B 00 00 00 00 00 00 00 00 FF C4", R"({"arg_0":"1970-01-01T00:00:00.000Z"})"},
        {"0B BF F0 00 00 00 00 00 00 00 00", R"({"arg_0":"1969-12-31T23:59:59.999Z"})"},
        // Beyond year 9999 there is no such text.
        {"0B 42 F1 0D 93 16 EC 00 00 00 00", R"({"arg_0":""})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.amf);
        EXPECT_EQ(argumentsJson(hex(c.amf)), c.json);
    }
    EXPECT_EQ(formatAmfDate(nullptr), "");
}

TEST(AmfToJson, OtherKindsAreNamedAsText)
{
    Json::Value out;
    HandlePropertyValue("f", makePropertyValue(1.5f), out);
    HandlePropertyValue("s", makePropertyValue(short{3}), out);
    HandlePropertyValue("o", makePropertyValue(std::shared_ptr<NsKelCommon::NsAmf::TAmfObject>()), out);
    HandlePropertyValue("n", nullptr, out);
    HandlePropertyValue("z", makePropertyValue(std::string("x\0y", 3)), out);
    EXPECT_EQ(compactJson(out), R"({"f":"HandlePropertyValue :: Type :: 5 Undesirialized","n":null,"o":{},)"
                                R"("s":"HandlePropertyValue :: Type :: 6 Undesirialized","z":"x\u0000y"})");

    NsKelCommon::NsAmf::TStrictArray array;
    array.m_items->push_back(nullptr);
    array.m_items->push_back(makePropertyValue(std::string("x\0y", 3)));
    Json::Value elements(Json::arrayValue);
    HandlePropertyValue(array, elements);
    EXPECT_EQ(compactJson(elements), R"([null,"x"])");
}

TEST(AmfToJson, NestingIsBoundedByTheAmfDepthLimit)
{
    using NsKelCalvane::NsAmf::kMaxAmfDepth;
    const auto nestedArrays = [](unsigned levels) {
        return repeat("0A 00 00 00 01 ", levels - 1) + "0A 00 00 00 00";
    };
    Json::Value deepest;
    const std::string limit = hex(nestedArrays(kMaxAmfDepth));
    deserializeNCCallParams(limit.data(), static_cast<unsigned>(limit.size()), deepest);
    EXPECT_EQ(depthOf(deepest["arg_0"]), kMaxAmfDepth);
    // One level more is not read at all.
    EXPECT_EQ(argumentsJson(hex(nestedArrays(kMaxAmfDepth + 1))), "null");

    // References reach beyond the reader's limit: every argument holds the one before it.
    std::string chain = "0A 00 00 00 00 ";
    for (unsigned index = 0; index < 3 * kMaxAmfDepth; ++index) {
        chain += "0A 00 00 00 01 07 " + u16(index);
    }
    const std::string chained = hex(chain);
    Json::Value out;
    deserializeNCCallParams(chained.data(), static_cast<unsigned>(chained.size()), out);
    ASSERT_EQ(out.size(), 3 * kMaxAmfDepth + 1);
    for (const auto& argument : out) {
        EXPECT_LE(depthOf(argument), kMaxAmfDepth);
    }
}

TEST(AmfToJson, SharedValuesDoNotExpandWithoutBound)
{
    // Argument k is an array that names argument k-1 twice: 2^60 leaves in 60 small values.
    std::string amf = "0A 00 00 00 01 02 00 01 78 ";
    for (unsigned index = 0; index < 60; ++index) {
        amf += "0A 00 00 00 02 07 " + u16(index) + "07 " + u16(index);
    }
    const std::string bytes = hex(amf);
    Json::Value out;
    deserializeNCCallParams(bytes.data(), static_cast<unsigned>(bytes.size()), out);
    EXPECT_TRUE(out.isMember("arg_0"));
    EXPECT_LT(compactJson(out).size(), 64u << 20);
}
