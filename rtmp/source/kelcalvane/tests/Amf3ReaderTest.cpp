/*
 * Checks the AMF3 reader on hand-built byte vectors. Each vector is fed through NsTest::input,
 * which splits it into two chunks, so reads that cross a chunk boundary are covered as well. The
 * tests cover variable-length integers, scalars, and the string, object and trait reference
 * tables. They also cover dense and associative arrays, shapes the reader skips with an assertion,
 * and AMF3 values reached from AMF0 through the switch marker 11.
 */
#include "AmfTesting.h"
#include "CapturingLogger.h"

#include "rtmp/Amf.h"

#include <gtest/gtest.h>

using namespace NsKelCalvane::NsAmf;
using NsTest::hex;
using NsTest::input;

namespace {

// Decodes one AMF3 value and, if asked, reports the count amf3Deserialize returned.
std::shared_ptr<IPropertyValue> amf3(const std::string& bytes, unsigned* consumed = nullptr)
{
    std::shared_ptr<IPropertyValue> value;
    const unsigned count = amf3Deserialize(input(bytes), value);
    if (consumed) {
        *consumed = count;
    }
    return value;
}

// Returns the members of a decoded ECMA array or object, and a static empty object for anything
// else. A value of the wrong type therefore fails on size instead of dereferencing null.
const TAmfObject& membersOf(const std::shared_ptr<IPropertyValue>& value)
{
    static const TAmfObject none;
    if (auto array = std::dynamic_pointer_cast<PropertyValue<std::shared_ptr<TEcmaArray>>>(value)) {
        return *array->value()->m_items;
    }
    if (auto object = std::dynamic_pointer_cast<PropertyValue<TAmfObjectPtr>>(value)) {
        return *object->value();
    }
    return none;
}

} // namespace

TEST(Amf3Reader, Integers)
{
    // Each byte gives 7 bits while its high bit is set, and a fourth byte gives all 8, so 81 00 is
    // 1*128 + 0 = 128. The 29-bit result is sign-extended, so C0 80 80 00 is -2^28 and BF FF FF FF
    // is 2^28 - 1.
    const std::pair<const char*, int> cases[] = {
        {"04 7F", 127},
        {"04 81 00", 128},
        {"04 FF FF FF FF", -1},
        {"04 C0 80 80 00", -268435456},
        {"04 BF FF FF FF", 268435455},
    };
    for (const auto& [bytes, expected] : cases) {
        auto value = amf3(hex(bytes));
        ASSERT_NE(value, nullptr) << bytes;
        EXPECT_EQ(value->getType(), TypeInt);
        EXPECT_EQ(getValue<int>(value), expected) << bytes;
    }
}

TEST(Amf3Reader, ScalarsAndStringReferences)
{
    unsigned consumed = 0;
    // Markers 00 and 01 both decode to an empty value, and the marker byte still counts as
    // consumed.
    EXPECT_EQ(amf3(hex("00"), &consumed), nullptr);
    EXPECT_EQ(consumed, 1u);
    EXPECT_EQ(amf3(hex("01")), nullptr);
    EXPECT_EQ(getValue<bool>(amf3(hex("03"))), true);
    EXPECT_EQ(getValue<bool>(amf3(hex("02"))), false);
    EXPECT_EQ(getValue<double>(amf3(hex("05 3F F8 00 00 00 00 00 00"))), 1.5);
    // The header 07 has its low bit set, meaning inline bytes, and carries length 7 >> 1 = 3. The
    // embedded 00 in the next case cuts the text to "a".
    EXPECT_EQ(getValue<std::string>(amf3(hex("06 07 61 62 63"))), "abc");
    EXPECT_EQ(getValue<std::string>(amf3(hex("06 07 61 00 63"))), "a");

    // "abc" once, then by reference; the empty string takes no table entry.
    auto array = amf3(hex("09 07 01 06 07 61 62 63 06 01 06 00"));
    const auto& items = membersOf(array);
    ASSERT_EQ(items.size(), 3u);
    // 06 01 is inline with length 0, and 06 00 refers to entry 0. That entry is "abc", because the
    // empty string added nothing to the table.
    EXPECT_EQ(getValue<std::string>(items[1].second), "");
    EXPECT_EQ(getValue<std::string>(items[2].second), "abc");

    // The inline date header 01 is followed by the double 1000.0 and nothing else, so m_timeZone
    // stays 0.
    auto date = getValue<std::shared_ptr<TDate>>(amf3(hex("08 01 40 8F 44 00 00 00 00 00")));
    ASSERT_NE(date, nullptr);
    EXPECT_EQ(date->m_time, 1000);
    EXPECT_EQ(date->m_timeZone, 0);

    // Empty input gives no value and a count of 0.
    EXPECT_EQ(amf3("", &consumed), nullptr);
    EXPECT_EQ(consumed, 0u);
}

TEST(Amf3Reader, ArraysAndObjects)
{
    unsigned consumed = 0;
    // 05 >> 1 gives a dense count of 2. The 01 before the items is the empty key that closes the
    // associative part. Dense items are named from "_1" on.
    auto dense = amf3(hex("09 05 01 04 01 04 02"), &consumed);
    EXPECT_EQ(consumed, 7u);
    ASSERT_EQ(membersOf(dense).size(), 2u);
    EXPECT_EQ(membersOf(dense)[0].first, "_1");
    EXPECT_EQ(getValue<int>(membersOf(dense)[1].second), 2);

    auto associative = amf3(hex("09 01 03 61 04 05 01"));
    ASSERT_EQ(membersOf(associative).size(), 1u);
    EXPECT_EQ(membersOf(associative)[0].first, "a");
    EXPECT_EQ(getValue<int>(membersOf(associative)[0].second), 5);

    // Dynamic members run until an empty key, and an object reports its type as TypeOther.
    auto dynamic = amf3(hex("0A 0B 01 03 6B 04 01 01"));
    ASSERT_EQ(dynamic->getType(), TypeOther);
    ASSERT_EQ(membersOf(dynamic).size(), 1u);
    EXPECT_EQ(membersOf(dynamic)[0].first, "k");

    // The array is index 0, the object index 1: "_2" is the very object of "_1".
    auto shared = amf3(hex("09 05 01 0A 0B 01 01 0A 02"));
    ASSERT_EQ(membersOf(shared).size(), 2u);
    EXPECT_NE(membersOf(shared)[0].second, nullptr);
    // EXPECT_EQ on shared pointers compares identity, so the reference resolves to the same
    // object, not a copy.
    EXPECT_EQ(membersOf(shared)[0].second, membersOf(shared)[1].second);

    // An object that refers to itself while it is read: that member has no value.
    auto self = amf3(hex("0A 0B 01 03 6B 0A 00 01"));
    ASSERT_EQ(membersOf(self).size(), 1u);
    EXPECT_EQ(membersOf(self)[0].second, nullptr);

    // Sealed members, then a second object that reuses the traits by reference.
    auto sealed = amf3(hex("09 05 01 0A 13 03 50 03 78 04 01 0A 01 04 02"));
    ASSERT_EQ(membersOf(sealed).size(), 2u);
    // The second object's header 01 refers to traits entry 0. It therefore takes the sealed name
    // "x" from the first object and reads only the value 2.
    const auto& second = membersOf(membersOf(sealed)[1].second);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].first, "x");
    EXPECT_EQ(getValue<int>(second[0].second), 2);
}

TEST(Amf3Reader, UnreadShapes)
{
    // Captures assertions, so each skipped shape can be shown to raise exactly one under the amf3
    // tag.
    NsTest::ScopedLogger logger(NsCommon::LogAssert);
    unsigned consumed = 0;
    // 0C is not handled: the reader consumes that one byte and yields no value.
    EXPECT_EQ(amf3(hex("0C"), &consumed), nullptr);
    EXPECT_EQ(consumed, 1u);
    EXPECT_EQ(logger->assertionLines("amf3"), std::vector<int>{451});
    EXPECT_EQ(amf3(hex("07 05 61 62"), &consumed), nullptr);
    EXPECT_EQ(consumed, 1u);
    logger->clear();
    // An object header with the externalizable bit still gives an object, but one without members,
    // after an assertion.
    auto external = amf3(hex("0A 07 03 43"));
    EXPECT_EQ(logger->assertionLines("amf3"), std::vector<int>{407});
    ASSERT_NE(external, nullptr);
    EXPECT_TRUE(membersOf(external).empty());
}

TEST(Amf3Reader, BehindTheAmf0SwitchMarker)
{
    unsigned consumed = 0;
    // 11 switches one AMF0 read to AMF3, and the count of 4 includes the switch byte.
    auto value = NsTest::decodeValue(hex("11 04 81 00"), &consumed);
    EXPECT_EQ(getValue<int>(value), 128);
    EXPECT_EQ(consumed, 4u);
    // Each switch starts fresh tables: the second string reference finds nothing.
    auto list = NsTest::decodeValue(hex("0A 00 00 00 02 11 06 03 61 11 06 00"));
    auto array = getValue<std::shared_ptr<TStrictArray>>(list);
    ASSERT_NE(array, nullptr);
    // A reference that finds no entry decodes as the empty string rather than failing the
    // surrounding array.
    EXPECT_EQ(getValue<std::string>((*array->m_items)[1]), "");
    // A cut-off AMF3 value fails the AMF0 read.
    EXPECT_EQ(NsTest::decodeValue(hex("11 06 09 61"), &consumed), nullptr);
    EXPECT_EQ(consumed, kAmfFailure);
}
