/*
 * Checks the AMF0 writer byte for byte. Each case goes through NsTest::encode, which first
 * measures with a null buffer, then writes into a buffer of exactly that size and returns the
 * bytes, so every vector also shows that measuring and writing agree. The tests cover plain
 * values, values held behind IPropertyValue, the 16-bit and 32-bit string length forms, and
 * lengths refused with kAmfUnencodable. They also cover partial writes into buffers that are too
 * small, writes through views and across chunks, and the limits on depth and total size.
 */
#include "AmfTesting.h"
#include "CapturingLogger.h"

#include "rtmp/Amf.h"
#include "rtmp/Exception.h"

#include <gtest/gtest.h>

using namespace NsKelCalvane::NsAmf;
using NsTest::encode;
using NsTest::hex;
using NsTest::toHex;

namespace {

// Builds a shared TAmfObject from a braced member list, so an object case fits on one line of a
// case table.
TAmfObjectPtr objectOf(std::initializer_list<NsKelCommon::NsAmf::TAmfMember> members)
{
    return std::make_shared<TAmfObject>(members);
}

std::shared_ptr<IPropertyValue> number(double value)
{
    return makePropertyValue(value);
}

} // namespace

TEST(Amf0Writer, PlainValueVectors)
{
    struct Case {
        const char* name;
        std::string bytes;
        std::string expected;
    };
    // An empty shared pointer of any container type encodes as the single byte 05. The withMarker
    // flag drops only the leading type byte: "number without marker" keeps the 8 double bytes, and
    // "string without marker" keeps the 2-byte length 00 02. A bare short ignores the flag and
    // writes two raw big-endian bytes.
    const Case cases[] = {
        {"number", encode(1.0), "00 3F F0 00 00 00 00 00 00"},
        {"number without marker", encode(1.0, false), "3F F0 00 00 00 00 00 00"},
        {"int", encode(2), "00 40 00 00 00 00 00 00 00"},
        {"float", encode(1.5f), "00 3F F8 00 00 00 00 00 00"},
        {"true", encode(true), "01 01"},
        {"false without marker", encode(false, false), "00"},
        {"short ignores the marker flag", encode(static_cast<short>(0x1234)), "12 34"},
        {"char", encode('a'), "02 00 01 61"},
        {"string", encode(std::string("ab")), "02 00 02 61 62"},
        {"string without marker", encode(std::string("ab"), false), "00 02 61 62"},
        {"C string", encode("a"), "02 00 01 61"},
        {"empty value", encode(std::shared_ptr<IPropertyValue>()), "05"},
        {"empty date", encode(std::shared_ptr<TDate>(), false), "05"},
        {"empty strict array", encode(std::shared_ptr<TStrictArray>()), "05"},
        {"empty ECMA array", encode(std::shared_ptr<TEcmaArray>()), "05"},
        {"empty object", encode(TAmfObjectPtr()), "05"},
        {"object", encode(objectOf({{"a", number(1)}})), "03 00 01 61 00 3F F0 00 00 00 00 00 00 00 00 09"},
        {"object without members", encode(std::make_shared<TAmfObject>()), "03 00 00 09"},
        {"strict array", encode(std::make_shared<TStrictArray>()), "0A 00 00 00 00"},
    };
    // The case name is streamed into the failure message, so a mismatch says which vector broke.
    for (const auto& c : cases) {
        EXPECT_EQ(toHex(c.bytes), c.expected) << c.name;
    }
}

TEST(Amf0Writer, HeldTypesAndContainers)
{
    auto date = std::make_shared<TDate>();
    // A date is written as its time as a double, followed by the time zone as a signed 16-bit
    // value, so -2 comes out as FF FE.
    date->m_time = 1;
    date->m_timeZone = -2;
    auto strict = std::make_shared<TStrictArray>();
    strict->m_items->push_back(makePropertyValue(true));
    // A null item inside a strict array is written as 05, which is the last byte of the strict
    // case.
    strict->m_items->push_back(nullptr);
    // m_count is what the writer emits as the 32-bit count, here 00 00 00 02.
    strict->m_count = 2;
    auto ecma = std::make_shared<TEcmaArray>();
    ecma->m_items->emplace_back("k", makePropertyValue(std::string("v")));
    ecma->m_count = 7;  // written as held, whatever the members
    struct Case {
        std::shared_ptr<IPropertyValue> value;
        std::string expected;
    };
    // Held ints and shorts widen to AMF0 numbers, so a held short -1 becomes the double -1.0 (BF
    // F0 ...), unlike the bare short above. A held char becomes a one-character string.
    const Case cases[] = {
        {makePropertyValue(3), "00 40 08 00 00 00 00 00 00"},
        {makePropertyValue(static_cast<short>(-1)), "00 BF F0 00 00 00 00 00 00"},
        {makePropertyValue('z'), "02 00 01 7A"},
        {makePropertyValue(date), "0B 3F F0 00 00 00 00 00 00 FF FE"},
        {makePropertyValue(strict), "0A 00 00 00 02 01 01 05"},
        {makePropertyValue(ecma), "08 00 00 00 07 00 01 6B 02 00 01 76 00 00 09"},
        {makePropertyValue(objectOf({{"n", nullptr}})), "03 00 01 6E 05 00 00 09"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toHex(encode(c.value)), c.expected);
    }
}

TEST(Amf0Writer, StringLengthForms)
{
    // 65535 is the largest length that fits the 16-bit field, so it keeps the 3-byte header 02 FF
    // FF. One more byte switches to the 0C form, with the 32-bit length 00 01 00 00 and a 5-byte
    // header.
    const std::string atLimit(65535, 'x');
    const std::string overLimit(65536, 'x');
    EXPECT_EQ(encode(atLimit).substr(0, 3), hex("02 FF FF"));
    EXPECT_EQ(encode(atLimit).size(), atLimit.size() + 3);
    EXPECT_EQ(encode(overLimit).substr(0, 5), hex("0C 00 01 00 00"));
    EXPECT_EQ(encode(overLimit).size(), overLimit.size() + 5);
    // Without the marker the short form keeps only its 2 length bytes.
    EXPECT_EQ(encode(atLimit, false).size(), atLimit.size() + 2);
}

TEST(Amf0Writer, RefusesLengthsTheReadersCannotReadBack)
{
    // Captures error-level records, so the three refusals below can be shown to log at least one
    // line each.
    NsTest::ScopedLogger logger(NsCommon::LogError);
    const std::string overLimit(65536, 'k');
    // Yields true only when the write throws an Exception whose code is kAmfUnencodable. A normal
    // return, or an Exception with another code, yields false.
    const auto refuses = [](auto&& write) {
        try {
            write();
        } catch (const Exception& e) {
            return e.getCode() == kAmfUnencodable;
        }
        return false;
    };
    // A marker-less string, and a key: measuring already refuses, so nothing is allocated.
    EXPECT_TRUE(refuses([&] { amfSerialize(overLimit, nullptr, false); }));
    EXPECT_TRUE(refuses([&] { amfSerialize(objectOf({{overLimit, nullptr}}), nullptr); }));
    // An ECMA array key is held to the same 65535 limit as an object key, since a key has no
    // marker that could switch it to the 0C form.
    auto ecma = std::make_shared<TEcmaArray>();
    ecma->m_items->emplace_back(overLimit, nullptr);
    EXPECT_TRUE(refuses([&] { amfSerialize(ecma, nullptr); }));
    EXPECT_GE(logger->count(), 3u);
}

TEST(Amf0Writer, TooSmallBufferThrowsAfterWritingWhatFits)
{
    NsTest::ScopedLogger logger(NsCommon::LogAssert);
    // The 3-byte buffer holds only the header 02 00 04 of the 7-byte string. The writer puts that
    // much in, throws, and logs one assertion under the amf tag.
    auto buffer = IByteBuffer::Create(3, nullptr);
    EXPECT_THROW(amfSerialize(std::string("abcd"), buffer, true), Exception);
    EXPECT_EQ(NsTest::contentOf(buffer), hex("02 00 04"));
    EXPECT_EQ(logger->assertionLines("amf").size(), 1u);  // the string writer saw it coming
    // A marked number needs 9 bytes, so 4 are not enough.
    auto tiny = IByteBuffer::Create(4, nullptr);
    EXPECT_THROW(amfSerialize(1.0, tiny, true), Exception);
}

TEST(Amf0Writer, WritesThroughViewsAndChunkedBuffers)
{
    // The chunks are 4 and 6 bytes long. The view at offset 2 makes the 6-byte string straddle the
    // boundary, and the untouched dots on both sides show nothing outside the view is written.
    auto buffer = NsTest::bufferOf({"....", "......"});
    EXPECT_EQ(amfSerialize(std::string("abc"), buffer->view(2, kWholeBuffer), true), 6u);
    EXPECT_EQ(NsTest::contentOf(buffer), ".." + hex("02 00 03 61 62 63") + "..");
}

TEST(Amf0Writer, NestingAndSizeLimits)
{
    NsTest::ScopedLogger logger(NsCommon::LogError);
    auto deepest = std::make_shared<TAmfObject>();
    // The loop wraps kMaxAmfDepth - 1 times, so outer nests exactly kMaxAmfDepth objects, the
    // deepest accepted. Wrapping once more is refused.
    auto outer = deepest;
    for (unsigned level = 1; level < kMaxAmfDepth; ++level) {
        outer = objectOf({{"o", makePropertyValue(outer)}});
    }
    EXPECT_NO_THROW(amfSerialize(outer, nullptr));
    auto tooDeep = objectOf({{"o", makePropertyValue(outer)}});
    EXPECT_THROW(amfSerialize(tooDeep, nullptr), Exception);

    // One array shared 32 times over 32 levels expands to 2^32 elements: refused quickly.
    auto shared = std::make_shared<TStrictArray>();
    shared->m_items->assign(2, makePropertyValue(1.0));
    shared->m_count = 2;
    for (int level = 0; level < 32; ++level) {
        auto next = std::make_shared<TStrictArray>();
        next->m_items->assign(2, makePropertyValue(shared));
        next->m_count = 2;
        shared = next;
    }
    // Measuring with a null buffer is enough here, because the size limit is hit during the
    // measurement itself.
    try {
        amfSerialize(shared, nullptr);
        ADD_FAILURE() << "an expansion past the largest message was measured";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getCode(), kAmfUnencodable);
    }
}
