/*
 * Checks the user-argument list codec. Serializing writes the list's AMF values end to end with no
 * count or separator, and deserializing reads them back. Reading stops at the first empty or
 * unreadable value, and one reference table is shared across the whole buffer.
 */
#include "AmfTesting.h"
#include "CapturingLogger.h"

#include "rtmp/UserArguments.h"

#include <gtest/gtest.h>

using namespace NsKelCalvane::NsAmf;
using NsTest::contentOf;
using NsTest::hex;
using NsTest::input;

namespace {

std::shared_ptr<TUserArguments> listOf(std::initializer_list<std::shared_ptr<IPropertyValue>> values)
{
    // Wraps the given values, including any null entries, in a shared argument list.
    return std::make_shared<TUserArguments>(values);
}

} // namespace

TEST(UserArguments, WritesValuesBackToBack)
{
    auto buffer = getSerializedUserArguments(listOf({makePropertyValue(1.0), makePropertyValue(std::string("a"))}));
    EXPECT_EQ(contentOf(buffer), hex("00 3F F0 00 00 00 00 00 00 02 00 01 61"));
    auto values = getDeserializedUserArguments(buffer);
    ASSERT_NE(values, nullptr);
    ASSERT_EQ(values->size(), 2u);
    EXPECT_EQ(getValue<std::string>((*values)[1]), "a");

    // An empty list gives a buffer with no bytes and no chunks. That buffer reads back as null,
    // not as an empty list, and so does a null buffer.
    auto empty = getSerializedUserArguments(listOf({}));
    EXPECT_EQ(empty->getSize(), 0u);
    EXPECT_EQ(empty->getChunkCount(), 0u);
    EXPECT_EQ(getDeserializedUserArguments(empty), nullptr);
    EXPECT_EQ(getDeserializedUserArguments(nullptr), nullptr);
}

TEST(UserArguments, ListStopsAtTheFirstEmptyOrUnreadableValue)
{
    auto withNull =
        getSerializedUserArguments(listOf({makePropertyValue(1.0), nullptr, makePropertyValue(2.0)}));
    // Each number takes 9 bytes and the null entry 1 byte at offset 9, so 9 + 1 + 9 = 19. The
    // value after the null is written but never read back.
    EXPECT_EQ(withNull->getSize(), 19u);
    EXPECT_EQ(static_cast<unsigned char>(*withNull->at(9)), 5u);
    auto read = getDeserializedUserArguments(withNull);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->size(), 1u);

    // An empty value first gives a non-null list with no entries.
    auto leadingNull = getDeserializedUserArguments(input(hex("05 00 3F F0 00 00 00 00 00 00")));
    ASSERT_NE(leadingNull, nullptr);
    EXPECT_TRUE(leadingNull->empty());

    NsTest::ScopedLogger quiet(NsCommon::LogLevel0);
    // Logging is quieted here. The first value is kept and reading stops at the unreadable bytes
    // after it.
    auto unsupported = getDeserializedUserArguments(input(hex("01 01 10 00")));
    ASSERT_NE(unsupported, nullptr);
    EXPECT_EQ(unsupported->size(), 1u);
}

TEST(UserArguments, OneReferenceTableForTheWholeBuffer)
{
    auto values = getDeserializedUserArguments(input(hex("03 00 01 61 00 3F F0 00 00 00 00 00 00 00 00 09 07 00 00")));
    ASSERT_NE(values, nullptr);
    ASSERT_EQ(values->size(), 2u);
    // The second entry refers back to the first and resolves to the same object.
    EXPECT_EQ((*values)[0], (*values)[1]);
}
