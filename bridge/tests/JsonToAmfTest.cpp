/*
 * Checks how a browser's JSON call becomes AMF argument bytes. serializeNCCallParams turns the
 * params member into argument values, and the result is compared as hex through hexOf. Integers
 * are checked for the AMF type they get, and nesting past kMaxAmfDepth must throw an Exception
 * with kAmfUnencodable.
 */
#include "JsonTesting.h"
#include "bridge/JsonToAmf.h"

#include "rtmp/Amf.h"
#include "rtmp/Exception.h"

#include <gtest/gtest.h>

using namespace NsBridge;
using NsBridgeTest::hexOf;
using NsBridgeTest::parseJson;

namespace {

// One conversion case: the browser's JSON text and the hex bytes expected for its params.
struct ParamsCase {
    const char* message;
    const char* amf;  // expected argument bytes in hex; empty for no arguments
};

// Builds params holding levels empty arrays nested in one another; nested(2) is {"params":[[[]]]}.
// The outer params array itself adds no level, since it becomes the argument list rather than an
// AMF array.
std::string nested(unsigned levels)
{
    return R"({"params":[)" + std::string(levels, '[') + std::string(levels, ']') + "]}";
}

} // namespace

TEST(JsonToAmf, ParamsBecomeArgumentBytes)
{
    const ParamsCase cases[] = {
        {R"({"params":[1,"a",true,null]})", "00 3F F0 00 00 00 00 00 00 02 00 01 61 01 01 05"},
        // An object gives its member values in name order, without the names.
        {R"({"params":{"b":2,"a":1}})", "00 3F F0 00 00 00 00 00 00 00 40 00 00 00 00 00 00 00"},
        {R"({"params":7})", ""},
        {R"({"params":"text"})", ""},
        {R"({"params":null})", ""},
        {R"({"other":[1]})", ""},
        {R"({"params":[]})", ""},
        // A strict array of count 2; an AMF object with its properties sorted by name.
        {R"({"params":[[1,2],{"y":1,"x":2}]})",
         "0A 00 00 00 02 00 3F F0 00 00 00 00 00 00 00 40 00 00 00 00 00 00 00 "
         "03 00 01 78 00 40 00 00 00 00 00 00 00 00 01 79 00 3F F0 00 00 00 00 00 00 00 00 09"},
        {R"({"params":[[], {}]})", "0A 00 00 00 00 03 00 00 09"},
        // Strings keep every byte, NUL included.
        {R"({"params":["a\u0000b"]})", "02 00 03 61 00 62"},
        {R"({"params":[1.5]})", "00 3F F8 00 00 00 00 00 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // An empty expected string means the conversion gave an empty buffer, since hexOf writes
        // nothing for zero bytes.
        EXPECT_EQ(hexOf(serializeNCCallParams(parseJson(c.message))), c.amf);
    }
}

TEST(JsonToAmf, IntegersKeepTheirValueOnEverySide)
{
    const ParamsCase cases[] = {
        {R"({"params":[2147483647]})", "00 41 DF FF FF FF C0 00 00"},
        {R"({"params":[-2147483648]})", "00 C1 E0 00 00 00 00 00 00"},
        {R"({"params":[2147483648]})", "00 41 E0 00 00 00 00 00 00"},
        {R"({"params":[3000000000]})", "00 41 E6 5A 0B C0 00 00 00"},
        {R"({"params":[-3000000000]})", "00 C1 E6 5A 0B C0 00 00 00"},
        {R"({"params":[5000000000]})", "00 41 F2 A0 5F 20 00 00 00"},
        {R"({"params":[3000000000.5]})", "00 41 E6 5A 0B C0 10 00 00"},
        {R"({"params":[9223372036854775807]})", "00 43 E0 00 00 00 00 00 00"},
        {R"({"params":[18446744073709551615]})", "00 43 F0 00 00 00 00 00 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto bytes = serializeNCCallParams(parseJson(c.message));
        EXPECT_EQ(hexOf(bytes), c.amf);
    }
    // Within the int32 range the value stays an int.
    EXPECT_EQ(serializeNCCallParamsInternal(Json::Value(-7))->getType(), TypeInt);
    // 3000000000 fits in 32 unsigned bits but not in int32, so it becomes a double rather than an
    // int.
    EXPECT_EQ(serializeNCCallParamsInternal(Json::Value(Json::UInt64(3000000000u)))->getType(), TypeDouble);
}

TEST(JsonToAmf, NestingStopsAtTheAmfDepthLimit)
{
    using NsKelCalvane::NsAmf::kMaxAmfDepth;
    auto deepest = serializeNCCallParams(parseJson(nested(kMaxAmfDepth)));
    // Each level is an empty strict array, a marker and a four-byte count, so five bytes a level,
    // as the [] case above shows.
    EXPECT_EQ(deepest->getSize(), kMaxAmfDepth * 5u);
    // Both the first depth past the limit and a far deeper one must be refused rather than
    // converted.
    for (unsigned levels : {kMaxAmfDepth + 1, 900u}) {
        SCOPED_TRACE(levels);
        try {
            serializeNCCallParams(parseJson(nested(levels)));
            ADD_FAILURE() << "nesting beyond the limit was converted";
        } catch (const Exception& error) {
            // Any other exception type escapes this catch and fails the test.
            EXPECT_EQ(error.getCode(), NsKelCalvane::NsAmf::kAmfUnencodable);
        }
    }
}
