/*
 * Checks the AMF0 reader against byte vectors written in hex. It covers what each type marker
 * yields and how many bytes it consumes, and how Null, Undefined and empty objects read. It also
 * covers how typed readers treat markers, references and cut-off input, the exact error texts
 * logged on failure, and reading strings from a file. Values are decoded through the shared test
 * helpers, and encode() turns values back into bytes for comparison.
 */
#include "AmfTesting.h"
#include "CapturingLogger.h"
#include "TempDir.h"

#include "rtmp/Amf.h"
#include "rtmp/Exception.h"
#include "rtmp/Platform.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace NsKelCalvane::NsAmf;
using NsTest::decodeValue;
using NsTest::encode;
using NsTest::hex;
using NsTest::input;
using NsTest::toHex;

namespace {

TAmfObjectPtr objectIn(const std::shared_ptr<IPropertyValue>& value)
{
    return getValue<TAmfObjectPtr>(value);
}

} // namespace

TEST(Amf0Reader, ValueVectors)
{
    unsigned consumed = 0;
    // Marker 00 is followed by an 8-byte IEEE double; 3F F0 00... is 1.0, so 9 bytes are consumed.
    auto number = decodeValue(hex("00 3F F0 00 00 00 00 00 00"), &consumed);
    EXPECT_EQ(consumed, 9u);
    EXPECT_EQ(getValue<double>(number), 1.0);

    // Any nonzero byte after the boolean marker reads as true.
    EXPECT_EQ(getValue<bool>(decodeValue(hex("01 07"))), true);

    // The text ends at its first zero byte; the count covers all declared bytes.
    auto text = decodeValue(hex("02 00 03 61 00 62"), &consumed);
    EXPECT_EQ(getValue<std::string>(text), "a");
    EXPECT_EQ(consumed, 6u);
    // Marker 0C takes a 32-bit length: 00 00 00 02, then "hi".
    EXPECT_EQ(getValue<std::string>(decodeValue(hex("0C 00 00 00 02 68 69"))), "hi");

    // Null (05) and Undefined (06) both read as an empty pointer after one byte.
    for (const char* nothing : {"05", "06"}) {
        auto value = decodeValue(hex(nothing), &consumed);
        EXPECT_EQ(value, nullptr);
        EXPECT_EQ(consumed, 1u);
    }

    // A date is a double (1.5) followed by a signed 16-bit zone (FF FE = -2). The time is
    // truncated to 1, and 1 + 8 + 2 = 11 bytes are consumed.
    auto date = getValue<std::shared_ptr<TDate>>(decodeValue(hex("0B 3F F8 00 00 00 00 00 00 FF FE"), &consumed));
    ASSERT_NE(date, nullptr);
    EXPECT_EQ(date->m_time, 1);
    EXPECT_EQ(date->m_timeZone, -2);
    EXPECT_EQ(consumed, 11u);
    // Truncation is toward zero: -1.5 gives -1.
    EXPECT_EQ(getValue<std::shared_ptr<TDate>>(decodeValue(hex("0B BF F8 00 00 00 00 00 00 00 00")))->m_time, -1);

    // The declared count (5) is kept even though only two pairs follow. The size is 1 + 4, then 4
    // for "a" with Null, 5 for "b" with true, and 3 for the end marker, giving 17.
    auto ecma = getValue<std::shared_ptr<TEcmaArray>>(
        decodeValue(hex("08 00 00 00 05 00 01 61 05 00 01 62 01 01 00 00 09"), &consumed));
    ASSERT_NE(ecma, nullptr);
    EXPECT_EQ(ecma->m_count, 5u);
    ASSERT_EQ(ecma->m_items->size(), 2u);
    EXPECT_EQ((*ecma->m_items)[1].first, "b");
    EXPECT_EQ(consumed, 17u);

    // An object may end with the buffer instead of 00 00 09.
    auto open = objectIn(decodeValue(hex("03 00 01 61 00 3F F0 00 00 00 00 00 00"), &consumed));
    // 1 marker + 3 for the key "a" + 9 for the number = 13 bytes.
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open->size(), 1u);
    EXPECT_EQ(consumed, 13u);
}

// An empty object read into a typed object pointer gives an empty pointer, while the generic read
// gives a value that encodes back as Null (05).
TEST(Amf0Reader, EmptyObjectReadsAsEmptyPointerAndWritesBackAsNull)
{
    TAmfObjectPtr object;
    EXPECT_EQ(amfDeserialize(input(hex("03 00 00 09")), object, true), 4u);
    EXPECT_EQ(object, nullptr);
    auto value = decodeValue(hex("03 00 00 09"));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(toHex(encode(value)), "05");
}

// Container readers accept a Null marker, consume one byte and leave the output untouched. Scalar
// readers fail on it, keep their output and each log one assertion, hence three lines.
TEST(Amf0Reader, NullMarkerInTypedReaders)
{
    NsTest::ScopedLogger logger(NsCommon::LogAssert);
    auto nullByte = input(hex("05"));
    auto keptObject = std::make_shared<TAmfObject>();
    TAmfObjectPtr object = keptObject;
    auto keptDate = std::make_shared<TDate>();
    std::shared_ptr<TDate> date = keptDate;
    std::shared_ptr<TEcmaArray> ecma;
    std::shared_ptr<TStrictArray> strict;
    EXPECT_EQ(amfDeserialize(nullByte, object, true), 1u);
    EXPECT_EQ(amfDeserialize(nullByte, date, true), 1u);
    EXPECT_EQ(amfDeserialize(nullByte, ecma, true), 1u);
    EXPECT_EQ(amfDeserialize(nullByte, strict, true), 1u);
    EXPECT_EQ(object, keptObject);
    EXPECT_EQ(date, keptDate);

    bool flag = true;
    double number = 4;
    std::string text = "kept";
    EXPECT_EQ(amfDeserialize(nullByte, flag, true), kAmfFailure);
    EXPECT_EQ(amfDeserialize(nullByte, number, true), kAmfFailure);
    EXPECT_EQ(amfDeserialize(nullByte, text, true), kAmfFailure);
    EXPECT_EQ(text, "kept");
    EXPECT_EQ(logger->assertionLines("amf").size(), 3u);
}

TEST(Amf0Reader, TypedReaders)
{
    int integer = 9;
    EXPECT_EQ(amfDeserialize(input(hex("00 40 0F 33 33 33 33 33 33")), integer, true), 9u);  // 3.9
    // Conversion to int truncates 3.9 to 3.
    EXPECT_EQ(integer, 3);
    float single = 0;
    // Without a marker, only the 8 double bytes are read.
    EXPECT_EQ(amfDeserialize(input(hex("3F F8 00 00 00 00 00 00")), single, false), 8u);
    EXPECT_EQ(single, 1.5f);
    short pair = 0;
    // A short reads two bytes as a signed big-endian value.
    EXPECT_EQ(amfDeserialize(input(hex("FF FE")), pair, true), 2u);
    EXPECT_EQ(pair, -2);
    char first = 'x';
    // A char reads a marker-less string (length 2, "qr") and keeps its first byte; an empty string
    // yields '\0'.
    EXPECT_EQ(amfDeserialize(input(hex("00 02 71 72")), first, false), 4u);
    EXPECT_EQ(first, 'q');
    EXPECT_EQ(amfDeserialize(input(hex("02 00 00")), first, true), 3u);
    EXPECT_EQ(first, '\0');
    // The long-string marker counts as a string; the object marker does not.
    EXPECT_TRUE(isAmfString(input(hex("0C"))));
    EXPECT_FALSE(isAmfString(input(hex("03"))));
    // A cut-off typed value passes the buffer's range error on.
    double number = 0;
    EXPECT_THROW(amfDeserialize(input(hex("00 3F F0")), number, true), Exception);
    std::string text;
    EXPECT_THROW(amfDeserialize(input(hex("02 00 09 61")), text, true), Exception);
}

TEST(Amf0Reader, ReferencesShareTheValueAndNumberContainersWhenComplete)
{
    auto table = std::make_shared<TReferenceTable>();
    std::shared_ptr<IPropertyValue> value;
    // The reference table records each object when it completes, so the inner empty object takes
    // index 0 and the outer one index 1. The read is 1 + 3 + 4 + 3 = 11 bytes.
    EXPECT_EQ(amfDeserialize(input(hex("03 00 01 61 03 00 00 09 00 00 09")), value, true, table), 11u);
    ASSERT_EQ(table->size(), 2u);
    EXPECT_EQ((*table)[1], value);  // the outer object completes last
    EXPECT_EQ((*table)[0], objectIn(value)->at(0).second);

    // A date takes an index too; a Reference yields the very object read earlier.
    table->clear();
    auto list = decodeValue(hex("0A 00 00 00 03 0B 00 00 00 00 00 00 00 00 00 00 07 00 00 07 00 05"));
    auto array = getValue<std::shared_ptr<TStrictArray>>(list);
    ASSERT_NE(array, nullptr);
    ASSERT_EQ(array->m_items->size(), 3u);
    // 07 00 00 refers to index 0, the date, so both items are the same pointer.
    EXPECT_EQ((*array->m_items)[0], (*array->m_items)[1]);
    EXPECT_EQ((*array->m_items)[2], nullptr);  // index past the table: left as it was
}

TEST(Amf0Reader, FailuresLogTheirTextAndEmptyTheOutput)
{
    NsTest::ScopedLogger logger(NsCommon::LogError);
    struct Case {
        const char* bytes;
        const char* text;
    };
    // FF is reported as -1, so the marker is logged as a signed byte. In the container cases, an
    // unsupported marker (04 or 0D) inside the container fails it with that container's own
    // message.
    const Case cases[] = {
        {"10", "[amf]: Encountered unsupported amf type <16> while amf deserialization"},
        {"FF", "[amf]: Encountered unsupported amf type <-1> while amf deserialization"},
        {"0A 00 00 00 03 05 04 05", "[amf]: Encountered error in amf deserialization while parsing strictArray type"},
        {"03 00 01 61 04", "[amf]: Encountered error in amf deserialization while parsing object type"},
        {"08 00 00 00 00 00 01 61 0D", "[amf]: Encountered error in amf deserialization while parsing array type"},
    };
    for (const auto& c : cases) {
        logger->clear();
        unsigned consumed = 0;
        auto value = decodeValue(hex(c.bytes), &consumed);
        EXPECT_EQ(value, nullptr) << c.bytes;
        // A failed read returns kAmfFailure as the count and an empty value.
        EXPECT_EQ(consumed, kAmfFailure) << c.bytes;
        bool logged = false;
        for (const auto& record : logger->records()) {
            logged = logged || record.text == c.text;
        }
        EXPECT_TRUE(logged) << c.bytes;
    }
}

TEST(Amf0Reader, RoundTripsAndFailsCleanlyAtEveryCut)
{
    auto inner = std::make_shared<TStrictArray>();
    inner->m_items->push_back(makePropertyValue(std::string("x")));
    inner->m_items->push_back(makePropertyValue(false));
    inner->m_count = 2;
    auto ecma = std::make_shared<TEcmaArray>();
    ecma->m_items->emplace_back("list", makePropertyValue(inner));
    ecma->m_count = 1;
    auto date = std::make_shared<TDate>();
    date->m_time = 1700000000000;
    auto object = std::make_shared<TAmfObject>();
    object->emplace_back("e", makePropertyValue(ecma));
    object->emplace_back("d", makePropertyValue(date));
    object->emplace_back("n", nullptr);
    object->emplace_back("s", makePropertyValue(std::string(70000, 'y')));
    // The 70000-character string is longer than a 16-bit length can hold.
    const std::string bytes = encode(makePropertyValue(object));

    unsigned consumed = 0;
    auto back = decodeValue(bytes, &consumed);
    EXPECT_EQ(consumed, bytes.size());
    EXPECT_EQ(encode(back), bytes);

    NsTest::ScopedLogger quiet(NsCommon::LogLevel0);
    // A cut fails the read, or (right after a complete member of the outermost object, which
    // may end with the buffer) gives a value within the bytes given.
    for (size_t cut = 0; cut < bytes.size(); cut += (cut < 200 ? 1 : 997)) {
        auto value = decodeValue(bytes.substr(0, cut), &consumed);
        if (consumed != kAmfFailure) {
            EXPECT_LE(consumed, cut);
            EXPECT_NE(value, nullptr);
        }
    }
    // Member "e" ends at byte 29 and the date of "d" runs to 43, so a 40-byte cut does not fall
    // after a complete member, and the read fails.
    EXPECT_EQ(decodeValue(bytes.substr(0, 40), &consumed), nullptr);
    EXPECT_EQ(consumed, kAmfFailure);
}

TEST(Amf0Reader, FileStringReader)
{
    NsTest::ScopedLogger quiet(NsCommon::LogLevel0);
    NsTest::TempDir temp;
    struct Case {
        std::string bytes;
        bool withMarker;
        unsigned count;
        std::string text;
    };
    // Counts follow the declared lengths, not the bytes present: 1 + 2 + 9 = 12 for the cut text,
    // and 1 + 4 + 0x7FFFFFFF = 0x80000004 for the huge one. A non-string marker fails and leaves
    // the text empty.
    const Case cases[] = {
        {hex("02 00 02 68 69"), true, 5, "hi"},
        {hex("0C 00 00 00 01 7A"), true, 6, "z"},
        {hex("00 03 61 62 63"), false, 5, "abc"},
        {hex("02 00 09 61 62"), true, 12, "ab"},            // the file ends inside the text
        {hex("0C 7F FF FF FF 61"), true, 0x80000004u, "a"},  // a huge length allocates nothing
        {hex("03"), true, kAmfFailure, ""},
    };
    int index = 0;
    for (const auto& c : cases) {
        const std::string path = temp / std::to_string(index++);
        std::ofstream(path, std::ios::binary) << c.bytes;
        auto file = Platform::FileSystem::CreateFileInstance();
        file->open(path, FileReadBinary);
        std::string text;
        EXPECT_EQ(amfDeserialize(file, text, c.withMarker), c.count) << path;
        EXPECT_EQ(text, c.text) << path;
    }
}
