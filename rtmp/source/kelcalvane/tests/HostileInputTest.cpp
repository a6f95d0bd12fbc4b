// Inputs built to exhaust time, memory or the stack. Each must end quickly with a clean
// failure (or a bounded value) under the sanitizers.

#include "AmfTesting.h"
#include "CapturingLogger.h"

#include "rtmp/Amf.h"
#include "rtmp/Exception.h"
#include "rtmp/SharedObjectMessage.h"
#include "rtmp/UserArguments.h"

#include <gtest/gtest.h>


using namespace NsKelCalvane;
using namespace NsKelCalvane::NsAmf;
using NsTest::hex;
using NsTest::input;

namespace {

std::string repeat(const std::string& piece, size_t times)
{
    std::string out;
    out.reserve(piece.size() * times);
    for (size_t i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

// AMF3 arrays nested `levels` deep: 09 03 01 opens one with one dense element.
std::string nestedAmf3Arrays(size_t levels)
{
    return hex("11") + repeat(hex("09 03 01"), levels) + hex("01");
}

// Strict arrays of two references to the previous array, `levels` deep: reading is linear,
// writing it back would double at every level.
std::string referenceBomb(int levels)
{
    // Element 0 of the outer array is the innermost array (index 0), then each level refers
    // to the one before it.
    std::string bytes = hex("0A 00 00 00") + std::string(1, static_cast<char>(levels + 1));
    bytes += hex("0A 00 00 00 02 00 3F F0 00 00 00 00 00 00 00 3F F0 00 00 00 00 00 00");
    for (int level = 0; level < levels; ++level) {
        const std::string index = std::string(1, '\0') + std::string(1, static_cast<char>(level));
        bytes += hex("0A 00 00 00 02 07") + index + hex("07") + index;
    }
    return bytes;
}

// An AMF3 variable-length integer (up to 28 bits).
std::string u29(uint32_t value)
{
    std::string bytes;
    if (value >= 0x200000) {
        bytes += static_cast<char>(0x80 | ((value >> 22) & 0x7F));
        bytes += static_cast<char>(0x80 | ((value >> 15) & 0x7F));
        bytes += static_cast<char>(0x80 | ((value >> 8) & 0x7F));
        bytes += static_cast<char>(value & 0xFF);
        return bytes;
    }
    if (value >= 0x4000) {
        bytes += static_cast<char>(0x80 | ((value >> 14) & 0x7F));
    }
    if (value >= 0x80) {
        bytes += static_cast<char>(0x80 | ((value >> 7) & 0x7F));
    }
    bytes += static_cast<char>(value & 0x7F);
    return bytes;
}

// An AMF3 array of one long string and `references` references to it: small on the wire,
// `references` copies of the string once read.
std::string stringReferenceBomb(uint32_t length, uint32_t references)
{
    return hex("11 09") + u29(((references + 1) << 1) | 1) + hex("01 06") + u29((length << 1) | 1) +
           std::string(length, 'x') + repeat(hex("06 00"), references);
}

} // namespace

TEST(HostileInput, ValueReadersFinishQuicklyAndCleanly)
{
    NsTest::ScopedLogger quiet(NsCommon::LogLevel0);
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"AMF3 array cut before its terminator", hex("11 09 01 03 61 04 05")},
        {"AMF3 dynamic object cut before its terminator", hex("11 0A 0B 01 03 6B 04 01")},
        {"AMF3 dense count 0x0FFFFFFF without data", hex("11 09 FF FF FF FF")},
        {"AMF3 dense count of unread markers", hex("11 09 FF FF FF FF 01") + repeat(hex("07"), 1000)},
        {"AMF3 sealed count 2^25-1 without data", hex("11 0A FF FF FF F3 01")},
        {"AMF3 string length past the end", hex("11 06 81 80 80 01 61 62 63")},
        {"AMF3 traits reference that does not exist", hex("11 0A 05")},
        {"100000 nested AMF3 arrays", nestedAmf3Arrays(100000)},
        {"100000 nested AMF0 objects", repeat(hex("03 00 01 61"), 100000)},
        {"100000 nested AMF0 strict arrays", repeat(hex("0A 00 00 00 01"), 100000)},
        {"AMF0 strict array count 2^32-1 without data", hex("0A FF FF FF FF")},
        {"AMF0 string length past the end", hex("0C FF FF FF FF 61")},
        {"AMF0 key length past the end", hex("03 FF FF 61")},
        {"AMF3 string references expanding past the limit", stringReferenceBomb(60000, 3000)},
    };
    for (const auto& c : cases) {
        unsigned consumed = 0;
        auto value = NsTest::decodeValue(c.bytes, &consumed);
        EXPECT_EQ(value, nullptr) << c.name;
        EXPECT_EQ(consumed, kAmfFailure) << c.name;
        auto list = getDeserializedUserArguments(input(c.bytes));
        ASSERT_NE(list, nullptr) << c.name;
        EXPECT_TRUE(list->empty()) << c.name;
    }
}

TEST(HostileInput, NestingWithinTheLimitStillReads)
{
    auto value = NsTest::decodeValue(nestedAmf3Arrays(kMaxAmfDepth - 1));
    EXPECT_NE(value, nullptr);
    // AMF0 and AMF3 levels count together.
    NsTest::ScopedLogger quiet(NsCommon::LogLevel0);
    const std::string mixed = repeat(hex("0A 00 00 00 01"), kMaxAmfDepth / 2 + 1) + nestedAmf3Arrays(kMaxAmfDepth / 2);
    EXPECT_EQ(NsTest::decodeValue(mixed), nullptr);
}

TEST(HostileInput, ReferenceBombReadsButCannotBeWrittenBack)
{
    NsTest::ScopedLogger quiet(NsCommon::LogLevel0);
    unsigned consumed = 0;
    const std::string bytes = referenceBomb(60);
    auto value = NsTest::decodeValue(bytes, &consumed);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(consumed, bytes.size());
    try {
        amfSerialize(value, nullptr);
        ADD_FAILURE() << "a 2^60-element expansion was measured";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getCode(), kAmfUnencodable);
    }
    auto list = std::make_shared<TUserArguments>(1, value);
    EXPECT_THROW(getSerializedUserArguments(list), Exception);
}

TEST(HostileInput, SharedObjectRecordsThatDoNotFit)
{
    NsTest::ScopedLogger quiet(NsCommon::LogLevel0);
    const std::string header = hex("00 01 73 00 00 00 01 00 00 00 00 00 00 00 00");
    const std::string use = hex("01 00 00 00 00");
    const std::string cases[] = {
        header + hex("04 FF FF FF FF 00 01 61"),        // L = 0xFFFFFFFF
        header + use + hex("04"),                        // 1 to 4 trailing bytes
        header + use + hex("04 00"),
        header + use + hex("04 00 00"),
        header + use + hex("04 00 00 00"),
        header + hex("06 00 00 00 03 02 00 05 61 62"),  // method name longer than L
        header + hex("04 00 00 00 05 00 01 61 02 00") + hex("01 62 00 00 00 00"),  // value crosses L
        header + hex("05 00 00 00 01 00 01 61"),        // name crosses L
        header + hex("07 00 00 00 04 00 01 63 00"),     // second status name missing
        hex("00 05 61"),                                 // name length past the end
        hex("00 01 73 00 00 00"),                        // header words cut
    };
    for (const auto& body : cases) {
        EXPECT_EQ(deserializeContainerCommand(input(body), 19), nullptr) << NsTest::toHex(body);
    }
}
