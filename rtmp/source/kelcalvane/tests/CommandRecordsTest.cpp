/*
 * Checks the command records and their AMF0 encoding: which names count as call answers and which
 * answer kind each maps to, the transaction counter, interface lookup on records, shared-object
 * slots, and the serialize/deserialize pair for command bodies. The wire tests feed hand-built
 * byte strings to deserializeCommandFormat. They compare the returned record and, on failure, the
 * last error line captured by the scoped logger, so the exact log wording is part of what is
 * checked.
 */
#include "AmfTesting.h"
#include "CapturingLogger.h"

#include "rtmp/CommandMessageBody.h"
#include "rtmp/CommandRecords.h"
#include "rtmp/SharedObjectSlot.h"
#include "rtmp/UserArguments.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace NsKelCalvane;
using NsTest::contentOf;
using NsTest::hex;
using NsTest::input;

TEST(CommandRecords, ResponseNames)
{
    for (const char* name : {"_result", "_error", "_success"}) {
        EXPECT_TRUE(isResponseCommand(name)) << name;
    }
    // Matching is exact: a different letter case, a trailing character, a missing underscore, a
    // plural or the empty string all fail.
    for (const char* name : {"_Result", "_resultx", "result", "", "_errors", "success"}) {
        EXPECT_FALSE(isResponseCommand(name)) << name;
    }
    EXPECT_EQ(getCommandResponse("_error"), kCommandResponseError);
    EXPECT_EQ(getCommandResponse("_result"), kCommandResponseResult);
    EXPECT_EQ(getCommandResponse("_success"), kCommandResponseSuccess);
    // A name that is not an answer kind still maps to Success, as onStatus shows, so
    // getCommandResponse alone cannot tell an answer from an ordinary command; isResponseCommand
    // makes that choice.
    EXPECT_EQ(getCommandResponse("onStatus"), kCommandResponseSuccess);
}

TEST(CommandRecords, TransactionCounterStartsAtTwo)
{
    TransactionCounter counter;
    // The first id is 2 and each call adds one, so ids 0 and 1 never come from the counter; the
    // connect body below sets 1 by hand.
    EXPECT_EQ(counter.nextTransactionId(), 2u);
    EXPECT_EQ(counter.nextTransactionId(), 3u);
    EXPECT_EQ(counter.nextTransactionId(), 4u);
}

TEST(CommandRecords, EachRecordAnswersItsOwnId)
{
    auto command = std::make_shared<CommandFormat>("x", 0, nullptr, nullptr);
    auto container = std::make_shared<ContainerCommand>("so", 1, 2, 0);
    std::shared_ptr<IInterface> answer;
    // queryInterface answers only the record's own interface id, filling `answer` with the record
    // itself; any other id leaves it null.
    command->queryInterface(answer, IID_CommandFormat);
    EXPECT_EQ(std::dynamic_pointer_cast<CommandFormat>(answer), command);
    command->queryInterface(answer, IID_ContainerCommand);
    EXPECT_EQ(answer, nullptr);
    container->queryInterface(answer, IID_ContainerCommand);
    EXPECT_EQ(std::dynamic_pointer_cast<ContainerCommand>(answer), container);
    container->queryInterface(answer, IID_CommandFormat);
    EXPECT_EQ(answer, nullptr);

    EXPECT_TRUE(container->m_events.empty());
    // addEvent appends (type, sheet) pairs in call order and accepts a null sheet, so repeated
    // event types stay as separate entries.
    container->addEvent(kSharedObjectEvent_Change, nullptr);
    container->addEvent(kSharedObjectEvent_Change, createPropertySheet());
    ASSERT_EQ(container->m_events.size(), 2u);
    EXPECT_EQ(container->m_events[0].second, nullptr);
    EXPECT_NE(container->m_events[1].second, nullptr);

    CommandFormat unowned("y", 0, nullptr, nullptr);
    // The answer is formed from a shared pointer to the record itself, so a record not owned by a
    // shared_ptr throws bad_weak_ptr instead of answering.
    EXPECT_THROW(unowned.queryInterface(answer, IID_CommandFormat), std::bad_weak_ptr);
}

TEST(CommandRecords, SlotAndSyncInfo)
{
    Slot slot("p", nullptr, 5);
    EXPECT_EQ(slot.m_flags, 4u);
    // setValue accepts null as well as an encoded value; the version checked below is the one
    // reached after both calls.
    slot.setValue(input(hex("05")));
    slot.setValue(nullptr);
    EXPECT_EQ(slot.m_version, 7);
    SyncInfo info("change", "p", input(hex("05")));
    EXPECT_EQ(info.m_code, "change");
}

TEST(CommandMessageBody, ConnectStyleCommandRoundTrips)
{
    auto object = std::make_shared<NsKelCommon::NsAmf::TAmfObject>();
    object->emplace_back("app", makePropertyValue(std::string("live")));
    // The arguments are a one-element user-argument list serialized to a block, which
    // serializeCommandFormat appends after the name, the transaction id and the command object.
    auto arguments = NsAmf::getSerializedUserArguments(
        std::make_shared<NsAmf::TUserArguments>(1, makePropertyValue(std::string("ticket"))));
    CommandFormat command("connect", 1, object, arguments);
    auto body = serializeCommandFormat(command);
    // Expected layout: the name as an AMF0 string, the id as an AMF0 number, the object with its
    // end marker, then the argument bytes copied unchanged.
    EXPECT_EQ(contentOf(body), hex("02 00 07 63 6F 6E 6E 65 63 74 00 3F F0 00 00 00 00 00 00"
                                   "03 00 03 61 70 70 02 00 04 6C 69 76 65 00 00 09"
                                   "02 00 06 74 69 63 6B 65 74"));
    auto back = deserializeCommandFormat(body);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->m_name, "connect");
    EXPECT_EQ(back->m_transactionId, 1);
    ASSERT_NE(back->m_commandObject, nullptr);
    EXPECT_EQ(back->m_commandObject->at(0).first, "app");
    ASSERT_NE(back->m_arguments, nullptr);
    // Arguments come back as the raw trailing bytes, so equality is byte-for-byte with the block
    // that was passed in.
    EXPECT_TRUE(back->m_arguments->equals(arguments));

    // Null command object, nothing after it.
    auto call = serializeCommandFormat(CommandFormat("onStatus", 0, nullptr, nullptr));
    // A null command object comes back as null, and an empty tail yields null arguments rather
    // than an empty block.
    auto status = deserializeCommandFormat(call);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->m_commandObject, nullptr);
    EXPECT_EQ(status->m_arguments, nullptr);
}

TEST(CommandMessageBody, WireTransactionIdsAndFailures)
{
    const auto idOf = [](const std::string& number) {
        // Each probe is a fixed name prefix followed by the eight bytes of the double under test;
        // -12345 stands for a failed decode, which none of these probes should produce.
        auto command = deserializeCommandFormat(input(hex("02 00 01 66 00") + hex(number)));
        return command ? command->m_transactionId : -12345;
    };
    EXPECT_EQ(idOf("40 0F 33 33 33 33 33 33"), 3);  // 3.9
    EXPECT_EQ(idOf("41 F0 00 00 00 20 00 00"), 2);  // 2^32 + 2
    EXPECT_EQ(idOf("BF F0 00 00 00 00 00 00"), -1);
    EXPECT_EQ(idOf("7F F8 00 00 00 00 00 00"), 0);  // NaN
    EXPECT_EQ(idOf("7F F0 00 00 00 00 00 00"), 0);  // infinity
    EXPECT_EQ(idOf("7E 37 E4 3C 88 00 75 9C"), 0);  // 1e300: its low 32 bits are zero

    // wireDoubleToInt32 truncates and keeps the low 32 bits as a signed value: 2^63 + 2048 keeps
    // 2048, 4294967295 (all 32 bits set) becomes -1, and non-finite inputs of either sign give 0.
    EXPECT_EQ(NsCommon::NsNumeric::wireDoubleToInt32(-std::numeric_limits<double>::infinity()), 0);
    EXPECT_EQ(NsCommon::NsNumeric::wireDoubleToInt32(std::ldexp(1.0, 63) + 2048), 2048);
    EXPECT_EQ(NsCommon::NsNumeric::wireDoubleToInt32(4294967295.0), -1);

    // Only error-level records are captured, and each case clears them first, so back() is that
    // case's own message.
    NsTest::ScopedLogger logger(NsCommon::LogError);
    struct Case {
        const char* bytes;
        const char* text;
    };
    // Each body fails at a different point; the expected texts show three distinct wordings across
    // the failure paths, all naming PushMessage.
    const Case cases[] = {
        {"00 3F F0 00 00 00 00 00 00", "[Interpreter]: Encountered amf deserialization error in PushMessage"},
        {"02 00 05 61", "[Interpreter]: Encountered amf deserialization error in PushMessage"},
        {"02 00 01 66 02 00 00", "[Interpreter]: Encountered error in amf deserialization in PushMessage"},
        {"02 00 01 66 00 00 00 00 00 00 00 00 00 01 01",
         "[Interpreter]: Amf deserialization error encountered in PushMessage"},
        {"02 00 01 66 00 00 00 00 00 00 00 00 00 03 00 01 61 0D",
         "[Interpreter]: Amf deserialization error encountered in PushMessage"},
    };
    for (const auto& c : cases) {
        logger->clear();
        EXPECT_EQ(deserializeCommandFormat(input(hex(c.bytes))), nullptr) << c.bytes;
        EXPECT_EQ(logger->records().back().text, c.text) << c.bytes;
    }
}
