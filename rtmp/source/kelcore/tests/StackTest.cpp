/*
 * Unit tests of the RTMP protocol stack and its sub-channels. Stacks built through the protocol
 * manager for each RTMP protocol id must expose five layers: scheduler, controller, transport
 * adaptor, chunkifier and interpreter. A transport adaptor on its own logs and returns nothing,
 * while one inside a stack hands out the controller's handshake bytes. SubChannel objects over one
 * stack keep their own send queues and stream registrations, and the interpreter routes incoming
 * messages by stream id. A SubChannel with no stack refuses to send and reports it through the
 * captured log.
 */
#include "CapturingLogger.h"
#include "ChunkTesting.h"

#include "SubChannelImpl.h"

#include "rtmp/Chunkifier.h"
#include "rtmp/MessageInterpreter.h"
#include "rtmp/ProtocolController.h"
#include "rtmp/ProtocolStack.h"
#include "rtmp/TransportAdaptor.h"

#include <gtest/gtest.h>

namespace {

// Registers the RTMP protocols before every creation, so no test depends on another having
// registered them first.
std::shared_ptr<IProtocolStack> stackFor(EProtocolId id, bool isServer = false)
{
    registerRtmpProtocols();
    return ProtocolManager::CreateProtocolStack(id, isServer);
}

} // namespace

TEST(ProtocolStack, HoldsTheFiveLayers)
{
    // The same five layers are checked for all three ids; the identifier and message components
    // must not be present as layers.
    for (EProtocolId id : {ProtocolRtmp, ProtocolRtmpt, ProtocolRtmps}) {
        auto stack = stackFor(id);
        ASSERT_TRUE(stack);
        EXPECT_EQ(stack->getProtocolId(), id);
        EXPECT_TRUE(NsCommon::queryAs<IMessageScheduler>(stack->getLayer(ComponentScheduler), IID_IMessageScheduler));
        EXPECT_TRUE(NsCommon::queryAs<IProtocolController>(stack->getLayer(ComponentController), IID_IProtocolController));
        EXPECT_TRUE(NsCommon::queryAs<ITransportAdaptor>(stack->getLayer(ComponentTxAdaptor), IID_ITransportAdaptor));
        EXPECT_TRUE(NsCommon::queryAs<IChunkifier>(stack->getLayer(ComponentChunkifier), IID_IChunkifier));
        EXPECT_TRUE(NsCommon::queryAs<IMessageInterpreter>(stack->getLayer(ComponentInterpreter), IID_IMessageInterpreter));
        EXPECT_FALSE(stack->getLayer(ComponentIdentifier));
        EXPECT_FALSE(stack->getLayer(ComponentMessage));
    }
    // The logger is set up just before the ProtocolNone request, which must give an empty pointer
    // rather than a stack.
    NsTest::ScopedLogger logger(NsCommon::LogAssert);
    EXPECT_FALSE(ProtocolManager::CreateProtocolStack(ProtocolNone, false));
}

TEST(TxAdaptor, ForwardsOrReportsAMissingController)
{
    NsTest::ScopedLogger logger(NsCommon::LogError);
    // Created outside any stack, the adaptor has no controller to forward to: one push and one
    // fetch must each log exactly one error, in that order, and the fetch returns null.
    auto adaptor = createRtmpTxAdaptor();
    auto sink = NsCommon::queryAs<IBytesSink>(adaptor, IID_IBytesSink);
    auto pump = NsCommon::queryAs<IBytesPump>(adaptor, IID_IBytesPump);
    sink->push(NsTest::chunkOf("x"));
    EXPECT_FALSE(pump->fetch());
    ASSERT_EQ(logger->count(), 2u);
    EXPECT_EQ(logger->records()[0].text, "[RTMP TxAdaptor]: Bytes sink is not alive");
    EXPECT_EQ(logger->records()[1].text, "[RTMP TxAdaptor]: Bytes pump is not alive");

    // In a stack the adaptor hands out exactly the controller's bytes: the first handshake flight.
    auto stack = stackFor(ProtocolRtmp);
    auto stackPump = NsCommon::queryAs<IBytesPump>(stack->getLayer(ComponentTxAdaptor), IID_IBytesPump);
    auto first = stackPump->fetch();
    ASSERT_TRUE(first);
    // The size of the first handshake flight is 1537 bytes: one version byte followed by a
    // 1536-byte block.
    EXPECT_EQ(first->getSize(), 1537u);
}

TEST(SubChannel, StreamsShareTheStackButNotTheirQueuesOrRegistrations)
{
    NsTest::ScopedLogger logger(NsCommon::LogAssert);
    auto stack = stackFor(ProtocolRtmp);
    auto interpreter = NsCommon::queryAs<IMessageInterpreter>(stack->getLayer(ComponentInterpreter), IID_IMessageInterpreter);
    // Both sub-channels wrap the same stack, so they share one interpreter but register streams 5
    // and 6 separately.
    auto five = std::make_shared<SubChannel>(stack);
    auto six = std::make_shared<SubChannel>(stack);
    auto sinkFive = std::make_shared<NsTest::RecordingSink>();
    five->setMessageSink(sinkFive);
    // A new SubChannel starts on stream 0, which is not a registered stream.
    EXPECT_EQ(five->getStreamId(), 0);
    EXPECT_TRUE(five->setStreamId(5));
    EXPECT_TRUE(six->setStreamId(6));
    EXPECT_EQ(five->getProtocolId(), ProtocolRtmp);

    EXPECT_TRUE(five->send(NsTest::makeMessage(Audio, "a", 0, 5), PriorityAudio));
    EXPECT_TRUE(five->send(NsTest::makeMessage(Audio, "b", 0, 5), PriorityAudio));
    EXPECT_TRUE(six->send(NsTest::makeMessage(Video, "c", 0, 6), PriorityVideo));
    // Pending counts are kept per sub-channel: two audio messages on five and one video message on
    // six, with no mixing between them.
    EXPECT_EQ(five->getPendingCount(), 2u);
    EXPECT_EQ(six->getPendingCount(), 1u);

    // A second registration of stream 5, or one of stream 0, is refused.
    auto intruder = std::make_shared<SubChannel>(stack);
    // Stream 5 is already owned by `five`, and 0 is refused as a stream id, so the intruder ends
    // up with no registration.
    EXPECT_FALSE(intruder->setStreamId(5));
    EXPECT_FALSE(intruder->setStreamId(0));
    intruder->close(); // removes nothing it does not own
    auto message = NsTest::makeMessage(Audio, "to five", 0, 5);
    // A message carrying stream id 5, pushed into the interpreter's sink, must reach `five`'s
    // sink.
    NsCommon::queryAs<IMessageSink>(NsCommon::asRoot<IMessageInterpreter>(interpreter), IID_IMessageSink)->PushMessage(message);
    ASSERT_EQ(sinkFive->messages.size(), 1u);

    // Dropping the queue keeps the stream receiving; unregistering stops it.
    five->discardPending();
    // Discarding `five`'s queue leaves `six`'s single queued message untouched.
    EXPECT_EQ(five->getPendingCount(), 0u);
    EXPECT_EQ(six->getPendingCount(), 1u);
    NsCommon::queryAs<IMessageSink>(NsCommon::asRoot<IMessageInterpreter>(interpreter), IID_IMessageSink)->PushMessage(message);
    EXPECT_EQ(sinkFive->messages.size(), 2u);
    // After unregistering, the same stream-5 message is no longer delivered, so the count stays at
    // 2.
    five->unregisterStream();
    NsCommon::queryAs<IMessageSink>(NsCommon::asRoot<IMessageInterpreter>(interpreter), IID_IMessageSink)->PushMessage(message);
    EXPECT_EQ(sinkFive->messages.size(), 2u);
    five->close(); // nothing left to undo
    EXPECT_EQ(six->getPendingCount(), 1u);
}

TEST(SubChannel, WithoutAStackNothingHappens)
{
    NsTest::ScopedLogger logger(NsCommon::LogAssert);
    auto orphan = std::make_shared<SubChannel>(nullptr);
    // With no stack there is no registry to conflict with, so setting the id still succeeds and is
    // kept.
    EXPECT_TRUE(orphan->setStreamId(3));
    EXPECT_EQ(orphan->getStreamId(), 3);
    EXPECT_EQ(orphan->getPendingCount(), 0u);
    EXPECT_EQ(orphan->getProtocolId(), ProtocolNone);
    EXPECT_FALSE(orphan->send(NsTest::makeMessage(Audio, "a"), PriorityAudio));
    // A user control event and a close with no stack must return without effect.
    orphan->sendUserControlEvent(createPropertySheet());
    orphan->close();
    // Every captured record is searched, because other errors may be logged alongside the one the
    // test expects.
    bool reported = false;
    for (const auto& record : logger->records()) {
        reported |= record.text == "[Channel]: Protocol stack does not exist while sending message";
    }
    EXPECT_TRUE(reported);
}
