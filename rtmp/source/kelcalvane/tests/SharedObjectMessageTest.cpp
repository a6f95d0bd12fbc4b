/*
 * Checks how shared-object container messages are encoded and decoded, mostly byte for byte
 * against hex strings. Helpers build a container named "so" holding one event and strip its
 * 16-byte header, so each case compares only the event records. Each record is a type byte, a
 * four-byte length and a body. The decoding tests cover message types 19 and 16, the folding of
 * duplicate names, a round trip, and a cut at every byte.
 */
#include "AmfTesting.h"
#include "CapturingLogger.h"

#include "rtmp/Exception.h"
#include "rtmp/SharedObjectMessage.h"

#include <gtest/gtest.h>

using namespace NsKelCalvane;
using NsTest::contentOf;
using NsTest::hex;
using NsTest::input;
using NsTest::toHex;

namespace {

// These are 16 bytes once converted, which is the number of bytes encodeEvent cuts off the front.
const std::string kHeader = "00 02 73 6F 00 00 00 07 00 00 00 02 00 00 00 00";  // "so", v7, persistent

std::shared_ptr<IPropertySheet> valuesSheet(std::initializer_list<std::pair<const std::string, std::shared_ptr<IByteBuffer>>> entries)
{
    // Each entry maps a property name to its value bytes; a null buffer stands for a name without
    // a value.
    auto sheet = createPropertySheet();
    setPropertyValue(sheet, PropSharedObjectValues, std::make_shared<TSharedObjectValues>(entries));
    return sheet;
}

std::shared_ptr<TSharedObjectValues> valuesOf(const ContainerCommand::TEvent& event)
{
    // Reads the name-to-value map back out of a decoded event's sheet.
    return getValue<std::shared_ptr<TSharedObjectValues>>(getProperty(event.second, PropSharedObjectValues));
}

std::string encodeEvent(int type, std::shared_ptr<IPropertySheet> sheet)
{
    // The arguments match the fields in kHeader, so the serialized prefix is always exactly
    // kHeader.
    auto container = std::make_shared<ContainerCommand>("so", 7, 2, 0);
    container->addEvent(type, std::move(sheet));
    // substr(16) drops the header, leaving only the event's record, or an empty string if the
    // event wrote nothing.
    return toHex(contentOf(serializeContainerCommand(container)).substr(16));
}

} // namespace

TEST(SharedObjectMessage, EncodesEveryEventKind)
{
    auto empty = std::make_shared<ContainerCommand>("so", 7, 2, 0);
    // A container with no events serializes as the header alone.
    EXPECT_EQ(toHex(contentOf(serializeContainerCommand(empty))), kHeader);

    auto success = createPropertySheet();
    setPropertyValue(success, PropSharedObjectEventName, std::string("p"));
    // A nine-byte value with no special meaning here; it only needs to differ from the Null byte
    // 05.
    const auto number = input(hex("00 3F F0 00 00 00 00 00 00"));
    struct Case {
        int type;
        std::shared_ptr<IPropertySheet> sheet;
        std::string expected;
    };
    // Worked length: the RequestChange body is 0x10 = 16 bytes, from "a" (3 bytes with its length)
    // plus 9 value bytes, then "b" (3) plus 1 value byte.
    const Case cases[] = {
        {kSharedObjectEvent_Use, nullptr, "01 00 00 00 00"},
        {kSharedObjectEvent_Clear, valuesSheet({{"ignored", number}}), "08 00 00 00 00"},
        // Names in byte order: "a" before "b".
        {kSharedObjectEvent_RequestChange, valuesSheet({{"b", input(hex("05"))}, {"a", number}}),
         "03 00 00 00 10 00 01 61 00 3F F0 00 00 00 00 00 00 00 01 62 05"},
        {kSharedObjectEvent_Success, success, "05 00 00 00 03 00 01 70"},
        {kSharedObjectEvent_SendMsg, valuesSheet({{"m", input(hex("01 01"))}}), "06 00 00 00 06 02 00 01 6D 01 01"},
        {kSharedObjectEvent_SendMsg, valuesSheet({{"m", nullptr}}), "06 00 00 00 04 02 00 01 6D"},
        {kSharedObjectEvent_Remove, valuesSheet({{"x", nullptr}}), "09 00 00 00 03 00 01 78"},
        // A change without a value travels as a removal.
        {kSharedObjectEvent_Change, valuesSheet({{"a", number}, {"z", nullptr}}),
         "04 00 00 00 0C 00 01 61 00 3F F0 00 00 00 00 00 00 09 00 00 00 03 00 01 7A"},
        {kSharedObjectEvent_RequestChange, valuesSheet({{"z", nullptr}}), "0A 00 00 00 03 00 01 7A"},
    };
    // Streaming the type into the failure message tells you which case broke.
    for (const auto& c : cases) {
        EXPECT_EQ(encodeEvent(c.type, c.sheet), c.expected) << c.type;
    }
}

TEST(SharedObjectMessage, UnexpressibleEventsAreReportedOnceAndStillSent)
{
    // The logger records every level, so the counts below include assertion reports.
    NsTest::ScopedLogger logger(NsCommon::LogTrace);
    auto status = createPropertySheet();
    // A Status sheet without a name still yields a record with an empty body, and exactly one
    // report.
    EXPECT_EQ(encodeEvent(kSharedObjectEvent_Status, status), "07 00 00 00 00");
    EXPECT_EQ(logger->count(), 1u);
    logger->clear();
    // A SendMsg carries one name only, so just the first in byte order ("a") goes out; "b" is
    // dropped and reported.
    EXPECT_EQ(encodeEvent(kSharedObjectEvent_SendMsg, valuesSheet({{"a", nullptr}, {"b", nullptr}})),
              "06 00 00 00 04 02 00 01 61");
    EXPECT_EQ(logger->count(), 2u);  // the log line and the assertion report
}

TEST(SharedObjectMessage, RefusesNamesTheDecoderCannotRead)
{
    NsTest::ScopedLogger quiet(NsCommon::LogLevel0);
    auto container = std::make_shared<ContainerCommand>(std::string(70000, 'n'), 0, 0, 0);
    EXPECT_THROW(serializeContainerCommand(container), Exception);
}

TEST(SharedObjectMessage, DecodesBodiesAndRoundTrips)
{
    const std::string body = hex(kHeader + "01 00 00 00 00"
                                           "04 00 00 00 10 00 01 61 00 3F F0 00 00 00 00 00 00 00 01 62 05"
                                           "05 00 00 00 03 00 01 70"
                                           "06 00 00 00 06 02 00 01 6D 01 01"
                                           "07 00 00 00 06 00 01 63 00 01 6C"
                                           "09 00 00 00 03 00 01 78"
                                           "04 00 00 00 10 00 01 61 00 3F F0 00 00 00 00 00 00 00 01 61 05");
    // With type 19 the body starts directly with the header; no leading byte is expected.
    auto container = deserializeContainerCommand(input(body), 19);
    ASSERT_NE(container, nullptr);
    EXPECT_EQ(container->m_name, "so");
    EXPECT_EQ(container->m_version, 7);
    EXPECT_EQ(container->m_flags, 2);
    const auto& events = container->m_events;
    ASSERT_EQ(events.size(), 7u);
    EXPECT_EQ(events[0].first, kSharedObjectEvent_Use);
    EXPECT_EQ(events[0].second, nullptr);
    EXPECT_EQ(contentOf(valuesOf(events[1])->at("b")), hex("05"));  // Null stays a present value
    EXPECT_EQ(getPropertyValue<std::string>(events[2].second, PropSharedObjectEventName), "p");
    EXPECT_EQ(contentOf(valuesOf(events[3])->at("m")), hex("01 01"));
    EXPECT_EQ(getPropertyValue<std::string>(events[4].second, PropSharedObjectEventName), "c");
    EXPECT_EQ(getPropertyValue<std::string>(events[4].second, PropSharedObjectEventLevel), "l");
    EXPECT_EQ(valuesOf(events[5])->at("x"), nullptr);
    EXPECT_EQ(contentOf(valuesOf(events[6])->at("a")), hex("05"));  // a later equal name replaces

    // A SendMsg that ends right after its name decodes to a present key with a null value.
    auto sendOnly = deserializeContainerCommand(input(hex(kHeader + "06 00 00 00 04 02 00 01 6D")), 19);
    ASSERT_NE(sendOnly, nullptr);
    EXPECT_EQ(valuesOf(sendOnly->m_events[0])->at("m"), nullptr);

    // Type 16 carries one leading 0x00; any other first byte drops the message.
    EXPECT_NE(deserializeContainerCommand(input(hex("00") + body), 16), nullptr);
    EXPECT_EQ(deserializeContainerCommand(input(hex("01") + body), 16), nullptr);
    EXPECT_EQ(deserializeContainerCommand(input(""), 16), nullptr);

    // Encoding what was decoded gives the same bytes (without the Status event and the
    // duplicate name, which the decoder folds).
    auto reencoded = std::make_shared<ContainerCommand>("so", 7, 2, 0);
    for (size_t i : {0, 1, 2, 3, 5}) {
        reencoded->addEvent(events[i].first, events[i].second);
    }
    // The change record decoded from type 04 encodes again as 04, so the bytes match the input.
    const std::string expected = hex(kHeader + "01 00 00 00 00"
                                               "04 00 00 00 10 00 01 61 00 3F F0 00 00 00 00 00 00 00 01 62 05"
                                               "05 00 00 00 03 00 01 70"
                                               "06 00 00 00 06 02 00 01 6D 01 01"
                                               "09 00 00 00 03 00 01 78");
    EXPECT_EQ(toHex(contentOf(serializeContainerCommand(reencoded))), toHex(expected));
}

TEST(SharedObjectMessage, EveryTruncationIsDroppedWithItsLogLine)
{
    // Record boundaries fall at 16 (end of header) and 16 + 21 = 37 (header plus the 1 + 4 + 16
    // byte change). The whole body is 48 bytes.
    const std::string body = hex(kHeader + "04 00 00 00 10 00 01 61 00 3F F0 00 00 00 00 00 00 00 01 62 05"
                                           "06 00 00 00 06 02 00 01 6D 01 01");
    NsTest::ScopedLogger logger(NsCommon::LogError);
    // Every proper prefix is tried, including the empty one and any cut through the header.
    for (size_t cut = 0; cut < body.size(); ++cut) {
        logger->clear();
        auto container = deserializeContainerCommand(input(body.substr(0, cut)), 19);
        if (cut == 16 || cut == 37) {  // exactly at a record boundary
            EXPECT_NE(container, nullptr) << cut;
            continue;
        }
        EXPECT_EQ(container, nullptr) << cut;
        // Each dropped prefix logs exactly one error line, not one per level of parsing.
        EXPECT_EQ(logger->count(), 1u) << cut;
    }
}
