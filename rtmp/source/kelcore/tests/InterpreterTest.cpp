/*
 * Drives the RTMP message interpreter through InterpreterUnderTest. Received control messages must
 * turn into events or immediate answers, and malformed ones must be dropped with a log line.
 * Outgoing events must become control messages queued at control priority. Other messages must
 * reach the sink registered for their stream. Answers are read back by draining the scheduler and
 * events from the recording observer, so each check sees exactly what its pushes or events
 * produced.
 */
#include "CapturingLogger.h"
#include "InterpreterTesting.h"

#include <gtest/gtest.h>

using NsTest::bytesOf;
using NsTest::InterpreterUnderTest;
using NsTest::makeMessage;
using NsTest::MessageRecord;

namespace {

// A control message as the scheduler hands it back: both numeric fields zero and the flag true,
// the form each queued control message below is compared against.
MessageRecord control(unsigned type, const std::string& payload)
{
    return MessageRecord{type, 0, 0, payload, true};
}

} // namespace

// Payloads are big-endian: 00 00 10 00 is 4096, and 00 26 25 A0 is 38*65536 + 37*256 + 160 =
// 2500000; the trailing 2 of SetPeerBandwidth is the limit type.
TEST(RtmpInterpreter, ReceivedControlMessagesBecomeEvents)
{
    InterpreterUnderTest side;
    side.push(makeMessage(SetChunkSize, bytesOf({0, 0, 0x10, 0})));
    side.push(makeMessage(Abort, bytesOf({0, 0, 0, 5})));
    side.push(makeMessage(WindowAcknowledgementSize, bytesOf({0, 0x26, 0x25, 0xA0})));
    side.push(makeMessage(SetPeerBandwidth, bytesOf({0, 0x26, 0x25, 0xA0, 2})));
    auto ack = makeMessage(Acknowledgement, bytesOf({0, 0, 1, 0}));
    side.push(ack);

    const auto calls = side.events->calls();
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[0].id, ChangeInChunkSize);
    EXPECT_EQ(getPropertyValue<unsigned>(calls[0].properties, PropChunkSize), 4096u);
    EXPECT_EQ(calls[1].id, DiscardStream);
    EXPECT_EQ(getPropertyValue<unsigned>(calls[1].properties, PropAbortChunkStreamId), 5u);
    EXPECT_EQ(calls[2].id, SetWindowSize);
    EXPECT_EQ(getPropertyValue<unsigned>(calls[2].properties, PropWindowAckSize), 2500000u);
    EXPECT_EQ(calls[3].id, SetDownStreamBandwidth);
    EXPECT_EQ(getPropertyValue<unsigned>(calls[3].properties, PropPeerBandwidth), 2500000u);
    EXPECT_EQ(getPropertyValue<unsigned char>(calls[3].properties, PropBandwidthLimitType), 2);
    EXPECT_EQ(calls[4].id, WindowsAckReceived);
    // The Acknowledgement event carries the same payload buffer pointer as the message, and none
    // of these five messages queues an answer.
    EXPECT_EQ(getPropertyValue<std::shared_ptr<IByteBuffer>>(calls[4].properties, PropPayload), ack->getPayload());
    EXPECT_TRUE(side.queued().empty());
}

TEST(RtmpInterpreter, HostileControlPayloadsAreDropped)
{
    NsTest::ScopedLogger logger(NsCommon::LogError);
    InterpreterUnderTest side;
    // Each payload is shorter than its type needs, or gives a window of 0. All are dropped with no
    // event and no answer. The unknown event 9 is only ignored, so at least 7 log lines are asked
    // for out of 8 pushes.
    side.push(makeMessage(SetChunkSize, bytesOf({0, 0, 1})));
    side.push(makeMessage(Abort, ""));
    side.push(makeMessage(Acknowledgement, bytesOf({1})));
    side.push(makeMessage(SetPeerBandwidth, bytesOf({0, 0, 1, 0})));
    side.push(makeMessage(UserControl, bytesOf({0})));
    side.push(makeMessage(UserControl, bytesOf({0, 6, 1, 2})));       // short ping request
    side.push(makeMessage(WindowAcknowledgementSize, bytesOf({0, 0, 0, 0}))); // window 0
    side.push(makeMessage(UserControl, bytesOf({0, 9, 0, 0, 0, 1})));  // unknown event: ignored
    EXPECT_TRUE(side.events->calls().empty());
    EXPECT_TRUE(side.queued().empty());
    EXPECT_GE(logger->count(), 7u);

    // A chunk size the chunk layer will refuse still reaches it, so it can close the input.
    side.push(makeMessage(SetChunkSize, bytesOf({0x80, 0, 0, 0})));
    ASSERT_EQ(side.events->calls().size(), 1u);
    // 80 00 00 00 reads as 0x80000000 and is passed on unchanged for the chunk layer to judge.
    EXPECT_EQ(getPropertyValue<unsigned>(side.events->calls()[0].properties, PropChunkSize), 0x80000000u);
}

TEST(RtmpInterpreter, PingRequestIsAnsweredAtOnce)
{
    InterpreterUnderTest side;
    // A ping request, event 6, is answered with a ping response, event 7, carrying the same four
    // timestamp bytes, at control priority and without raising an event.
    side.push(makeMessage(UserControl, bytesOf({0, 6, 1, 2, 3, 4})));
    const auto queued = side.queued();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].first, control(UserControl, bytesOf({0, 7, 1, 2, 3, 4})));
    EXPECT_EQ(queued[0].second, PriorityControl);
    EXPECT_TRUE(side.events->calls().empty());

    side.push(makeMessage(UserControl, bytesOf({0, 7, 1, 2, 3, 4})));
    // SetBufferLength, event 3, for stream 1 with length 100, is reported upward as DataReady,
    // after the ReceivedPingResponse for the ping response.
    side.push(makeMessage(UserControl, bytesOf({0, 3, 0, 0, 0, 1, 0, 0, 0, 100})));
    const auto calls = side.events->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].id, ReceivedPingResponse);
    EXPECT_EQ(calls[1].id, DataReady);
}

TEST(RtmpInterpreter, EventsBecomeControlMessages)
{
    struct Case {
        bool isServer;
        EEventId id;
        std::vector<std::pair<EPropertyId, unsigned>> properties;
        std::vector<MessageRecord> expected;
    };
    // Each case runs on a fresh interpreter of its role. SetBufferLength is sent only by a client
    // and a ping request only by a server, so the other role queues nothing. 3000 encodes as 00 00
    // 0B B8, and ProtocolHandshakeDone queues nothing.
    const Case cases[] = {
        {false, ChangeOutChunkSize, {{PropChunkSize, 4096}}, {control(SetChunkSize, bytesOf({0, 0, 0x10, 0}))}},
        {false, SendAbortMessage, {{PropAbortChunkStreamId, 7}}, {control(Abort, bytesOf({0, 0, 0, 7}))}},
        {false, SendWindowAcknowledgement, {{PropAckSequenceNumber, 0x01020304}},
         {control(Acknowledgement, bytesOf({1, 2, 3, 4}))}},
        {false, SetPeerWindowSize, {{PropWindowAckSize, 2500000}},
         {control(WindowAcknowledgementSize, bytesOf({0, 0x26, 0x25, 0xA0}))}},
        {false, SendUserControlSetBufferLength, {{PropMessageStreamId, 1}, {PropBufferLength, 3000}},
         {control(UserControl, bytesOf({0, 3, 0, 0, 0, 1, 0, 0, 0x0B, 0xB8}))}},
        {true, SendUserControlSetBufferLength, {{PropMessageStreamId, 1}, {PropBufferLength, 3000}}, {}},
        {true, SendUserControlPingRequest, {{PropPingTime, 0x0A0B0C0D}},
         {control(UserControl, bytesOf({0, 6, 0x0A, 0x0B, 0x0C, 0x0D}))}},
        {false, SendUserControlPingRequest, {{PropPingTime, 1}}, {}},
        {false, ProtocolHandshakeDone, {}, {}},
    };
    for (const auto& c : cases) {
        InterpreterUnderTest side(c.isServer);
        auto sheet = createPropertySheet();
        for (const auto& [id, value] : c.properties) {
            setPropertyValue<unsigned>(sheet, id, value);
        }
        side.event(c.id, sheet);
        std::vector<MessageRecord> queued;
        for (const auto& [record, priority] : side.queued()) {
            EXPECT_EQ(priority, PriorityControl);
            queued.push_back(record);
        }
        EXPECT_EQ(queued, c.expected) << GetEventString(c.id);
    }

    InterpreterUnderTest server(true);
    auto bandwidth = createPropertySheet();
    setPropertyValue<unsigned>(bandwidth, PropAnnouncedBandwidth, 2500000u);
    setPropertyValue<unsigned char>(bandwidth, PropBandwidthLimitType, 2);
    // A server turns SetPeerDownStreamBandwidth into SetPeerBandwidth: the announced 2500000
    // big-endian, then the limit type byte.
    server.event(SetPeerDownStreamBandwidth, bandwidth);
    const auto announced = server.queued();
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].first, control(SetPeerBandwidth, bytesOf({0, 0x26, 0x25, 0xA0, 2})));
}

TEST(RtmpInterpreter, UserControlEventsForAStream)
{
    InterpreterUnderTest side;
    auto event = createPropertySheet();
    setPropertyValue<EUserControlEventType>(event, PropUserControlEvent, StreamBegin);
    // A user-control payload is the two-byte event type then the stream id big-endian, so
    // StreamBegin for stream 1 gives 00 00 00 00 00 01.
    side.interpreter->sendUserControlEvent(1, event);
    // A null sheet queues nothing.
    side.interpreter->sendUserControlEvent(1, nullptr);
    const auto queued = side.queued();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].first, control(UserControl, bytesOf({0, 0, 0, 0, 0, 1})));
    // Event type 9 has no name and prints as Undefined.
    EXPECT_STREQ(GetUserControlEventString(9), "Undefined");
    EXPECT_STREQ(GetUserControlEventString(PingResponse), "PingResponse");
}

TEST(RtmpInterpreter, RoutesOtherMessagesByStream)
{
    NsTest::ScopedLogger logger(NsCommon::LogError);
    InterpreterUnderTest side;
    auto streamZero = std::make_shared<NsTest::RecordingSink>();
    auto streamFive = std::make_shared<NsTest::RecordingSink>();
    EXPECT_TRUE(side.interpreter->registerStream(0, streamZero));
    EXPECT_TRUE(side.interpreter->registerStream(5, streamFive));

    // makeMessage's last argument is the message stream id, and that id alone picks the sink.
    side.push(makeMessage(Amf0Command, "call", 0, 0));
    side.push(makeMessage(Audio, "sound", 10, 5));
    ASSERT_EQ(streamZero->messages.size(), 1u);
    ASSERT_EQ(streamFive->messages.size(), 1u);
    EXPECT_EQ(streamFive->messages[0].payload, "sound");

    // Another registration for a stream keeps the first sink.
    auto intruder = std::make_shared<NsTest::RecordingSink>();
    EXPECT_FALSE(side.interpreter->registerStream(5, intruder));
    side.push(makeMessage(Video, "frame", 0, 5));
    EXPECT_EQ(streamFive->messages.size(), 2u);
    EXPECT_TRUE(intruder->messages.empty());

    // No sink, or a sink that is gone: dropped, with one log line per stream until a sink is
    // registered for it again.
    auto notFound = [&] { return logger->countContaining("[RTMPMsg Interpreter]: Message sink not found"); };
    // Three messages of different types for unregistered stream 9 produce a single log line.
    for (uint8_t type : {7, 8, 20}) {
        side.push(makeMessage(type, "x", 0, 9));
    }
    // Dropping the only strong reference makes stream 5's sink gone; two messages for it add one
    // more line, 2 in total.
    streamFive.reset();
    side.push(makeMessage(Audio, "x", 0, 5));
    side.push(makeMessage(Audio, "x", 0, 5));
    EXPECT_EQ(notFound(), 2u);
    auto streamNine = std::make_shared<NsTest::RecordingSink>();
    // Registering stream 9 starts its logging afresh. After it is unregistered, two more drops add
    // only one line, 3 in total.
    EXPECT_TRUE(side.interpreter->registerStream(9, streamNine));
    side.push(makeMessage(Audio, "x", 0, 9));
    side.interpreter->unregisterStream(9);
    side.push(makeMessage(Audio, "x", 0, 9));
    side.push(makeMessage(Audio, "x", 0, 9));
    EXPECT_EQ(streamNine->messages.size(), 1u);
    EXPECT_EQ(notFound(), 3u);

    // A sink may change the registrations from inside PushMessage.
    streamZero->onMessage = [&](const std::shared_ptr<IMessage>&) { side.interpreter->unregisterStream(0); };
    // The sink unregisters stream 0 while receiving bye, so lost is dropped and stream 0 ends with
    // call and bye only.
    side.push(makeMessage(Amf0Command, "bye", 0, 0));
    side.push(makeMessage(Amf0Command, "lost", 0, 0));
    EXPECT_EQ(streamZero->messages.size(), 2u);
}

TEST(RtmpInterpreter, AnswersToAPeerThatDoesNotReadStayBounded)
{
    NsTest::ScopedLogger logger(NsCommon::LogLevel0);
    InterpreterUnderTest side;
    // 2000 ping requests with nothing fetching the answers: the answers pending in the scheduler
    // stay between 1 and 256 instead of growing with every request.
    for (int i = 0; i < 2000; ++i) {
        side.push(makeMessage(UserControl, bytesOf({0, 6, 0, 0, 0, i & 0xFF})));
    }
    EXPECT_LE(side.scheduler->getPendingCount(0), 256u);
    EXPECT_GE(side.scheduler->getPendingCount(0), 1u);
}
