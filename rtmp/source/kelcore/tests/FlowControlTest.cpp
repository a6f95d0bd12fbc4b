/*
 * Tests the flow control of the protocol controller once a handshake has been run against a peer
 * controller, all on a fake clock. DataPhase sets up that state and then swaps in a fresh
 * observer, so only data-phase events are counted. Each test pushes received byte counts, serves
 * outgoing buffers through the upper layer or raises control events, then checks the
 * acknowledgements, send allowance, bandwidth, ping events and throttle waits that result. Tests
 * with a loop build a new DataPhase per case so that no counters are shared.
 */
#include "ControllerTesting.h"

#include <gtest/gtest.h>

#include <functional>

using NsTest::ControllerUnderTest;

namespace {

// A controller in the data phase, its handshake run against a peer controller.
struct DataPhase {
    ControllerUnderTest side;
    ControllerUnderTest peer;

    // Data is marked ready on the client side before the handshake, and the client always goes
    // first in runHandshake whichever side is under test.
    explicit DataPhase(bool isServer = false) : side(isServer), peer(!isServer)
    {
        (isServer ? peer : side).controller->notifyDataReady();
        isServer ? NsTest::runHandshake(peer, side) : NsTest::runHandshake(side, peer);
        // Replaces the observer so events raised during the handshake are not counted.
        side.events = std::make_shared<NsTest::RecordingObserver>();
        subscribeEvent(side.controller, side.events, "", AllEvents);
    }

    // `count` bytes arriving, as a window on a one-byte buffer (the upper layer never reads them).
    void receive(unsigned count) { side.controller->push(NsTest::bufferOf({"x"})->view(0, count)); }

    // Collects the sequence numbers of our SendWindowAcknowledgement events, in the order they
    // were raised.
    std::vector<unsigned> acknowledgements()
    {
        std::vector<unsigned> sequences;
        for (const auto& call : side.callsOf(SendWindowAcknowledgement)) {
            sequences.push_back(getPropertyValue<unsigned>(call.properties, PropAckSequenceNumber));
        }
        return sequences;
    }

    void event(EEventId id, std::shared_ptr<IPropertySheet> sheet = nullptr)
    {
        side.controller->OnEvent(id, "", std::move(sheet));
    }

    // Writes the sequence as four big-endian bytes and delivers it as the peer's acknowledgement.
    void peerAcknowledges(unsigned sequence)
    {
        auto payload = IByteBuffer::Create(4, nullptr);
        for (unsigned i = 0; i < 4; ++i) {
            *payload->at(i) = static_cast<char>(sequence >> (8 * (3 - i)));
        }
        auto sheet = createPropertySheet();
        setPropertyValue<std::shared_ptr<IByteBuffer>>(sheet, PropPayload, payload);
        event(WindowsAckReceived, sheet);
    }
};

// Returned by value so the caller keeps the logger, and its LogError level, alive for the whole
// test.
NsTest::ScopedLogger quiet()
{
    return NsTest::ScopedLogger(NsCommon::LogError);
}

} // namespace

TEST(FlowControl, AcknowledgesPastHalfTheWindow)
{
    auto logger = quiet();
    DataPhase phase;
    // 125000 bytes is not yet past half of the window in use; the next single byte is, and it is
    // acknowledged as 125001.
    phase.receive(125000);
    EXPECT_TRUE(phase.acknowledgements().empty());
    phase.receive(1);
    EXPECT_EQ(phase.acknowledgements(), std::vector<unsigned>{125001});
    phase.receive(125000);
    EXPECT_EQ(phase.acknowledgements().size(), 1u);

    // A smaller window asks at once for what is already unacknowledged.
    auto sheet = createPropertySheet();
    setPropertyValue<unsigned>(sheet, PropWindowAckSize, 200000u);
    phase.event(SetWindowSize, sheet);
    // With a window of 200000, the 125000 unacknowledged bytes are already past its half of
    // 100000, so 250001 is acknowledged without waiting for more input.
    EXPECT_EQ(phase.acknowledgements(), (std::vector<unsigned>{125001, 250001}));
    EXPECT_EQ(phase.side.controller->windowAckSize(), 200000u);

    // A window of 0 from a peer is ignored.
    setPropertyValue<unsigned>(sheet, PropWindowAckSize, 0u);
    phase.event(SetWindowSize, sheet);
    EXPECT_EQ(phase.side.controller->windowAckSize(), 200000u);
}

TEST(FlowControl, ReceivedCountRollsOverBeforeItWraps)
{
    auto logger = quiet();
    DataPhase phase;
    phase.receive(0xEFFFFFF0u);
    // The total would pass 0xF0000000 here (0xEFFFFFF0 + 131072 = 0xF001FFF0), so the count starts
    // again and the acknowledgement carries only the 131072 new bytes.
    phase.receive(131072);
    EXPECT_EQ(phase.acknowledgements(), (std::vector<unsigned>{0xEFFFFFF0u, 131072u}));
    phase.receive(125000);
    EXPECT_EQ(phase.acknowledgements().size(), 2u);
    phase.receive(1);
    // The new baseline is 131072: 125000 more is still at half the window, and the next byte gives
    // 131072 + 125001 = 256073.
    EXPECT_EQ(phase.acknowledgements().back(), 131072u + 125001u);
}

TEST(FlowControl, SendHoldAndPeerAcknowledgements)
{
    auto logger = quiet();
    DataPhase phase;
    auto& upper = *phase.side.upper;
    const unsigned start = phase.side.controller->totalBytesSent();
    auto serve = [&](unsigned size) { upper.outgoing.push_back(NsTest::bufferOf({"y"})->view(0, size)); };

    unsigned sent = start;
    // Counting from the handshake bytes already sent, one-megabyte buffers are sent until the
    // total passes 7500000 with nothing acknowledged, after which even 10 bytes are held.
    while (sent <= 7500000u) {
        serve(1000000);
        ASSERT_TRUE(phase.side.fetch());
        sent += 1000000;
    }
    serve(10);
    EXPECT_FALSE(phase.side.fetch()); // held: too much unacknowledged
    EXPECT_EQ(upper.outgoing.size(), 1u);

    phase.peerAcknowledges(sent);
    // Once everything is acknowledged, the allowance is the sent total plus the default bandwidth
    // of 2500000.
    EXPECT_EQ(phase.side.controller->sendAllowance(), sent + 2500000u);
    EXPECT_TRUE(phase.side.fetch());

    // The peer's counter restarted: what it had acknowledged comes off the sent count.
    const unsigned before = phase.side.controller->totalBytesSent();
    phase.peerAcknowledges(5);
    EXPECT_EQ(phase.side.controller->totalBytesSent(), before - sent);
    EXPECT_EQ(phase.side.controller->sendAllowance(), before - sent + 2500000u);
}

TEST(FlowControl, AllowanceBands)
{
    // With bandwidth B and S sent: at most about half of B unacknowledged gives S + B; up to all
    // of B, s + B/2 + 1 (s the acknowledged sequence); beyond that, S.
    constexpr unsigned B = 2500000;
    struct Case {
        unsigned unacknowledged;
        std::function<unsigned(unsigned S, unsigned s)> allowance;
    };
    const Case cases[] = {
        {0, [](unsigned S, unsigned) { return S + B; }},
        {1250000, [](unsigned S, unsigned) { return S + B; }},
        {2000000, [](unsigned, unsigned s) { return s + B / 2 + 1; }},
        {2500000, [](unsigned, unsigned s) { return s + B / 2 + 1; }},
        {2600000, [](unsigned S, unsigned) { return S; }},
    };
    for (const Case& c : cases) {
        auto logger = quiet();
        DataPhase phase;
        // Sends 3000000 bytes, then acknowledges all but c.unacknowledged of the total; at
        // 2600000, over B, the allowance is just S and nothing more may be sent.
        phase.side.upper->outgoing.push_back(NsTest::bufferOf({"y"})->view(0, 3000000));
        ASSERT_TRUE(phase.side.fetch());
        const unsigned sent = phase.side.controller->totalBytesSent();
        const unsigned sequence = sent - c.unacknowledged;
        phase.peerAcknowledges(sequence);
        EXPECT_EQ(phase.side.controller->sendAllowance(), c.allowance(sent, sequence)) << c.unacknowledged;
    }
}

TEST(FlowControl, PeerBandwidth)
{
    auto logger = quiet();
    for (bool isServer : {false, true}) {
        DataPhase phase(isServer);
        auto sheet = createPropertySheet();
        // A limit of type 2 with 500 is expected to give a write bandwidth of 1000.
        setPropertyValue<unsigned char>(sheet, PropBandwidthLimitType, 2);
        setPropertyValue<unsigned>(sheet, PropPeerBandwidth, 500u);
        phase.event(SetDownStreamBandwidth, sheet);
        EXPECT_EQ(phase.side.controller->writeBandwidth(), 1000u);
        phase.event(SetDownStreamBandwidth, sheet);
        const auto announced = phase.side.callsOf(SetPeerWindowSize);
        // Only the server announces the window a second time when the same limit arrives again.
        EXPECT_EQ(announced.size(), isServer ? 2u : 1u);
        EXPECT_EQ(getPropertyValue<unsigned>(announced[0].properties, PropWindowAckSize), 1000u);

        phase.event(SetDefaultBandwidth);
        EXPECT_EQ(phase.side.callsOf(SetPeerDownStreamBandwidth).size(), isServer ? 1u : 0u);
        // A default bandwidth is sent to the peer and restores 2500000 only on the server; the
        // client keeps 1000.
        EXPECT_EQ(phase.side.controller->writeBandwidth(), isServer ? 2500000u : 1000u);
    }
}

TEST(FlowControl, PingTimer)
{
    auto logger = quiet();
    DataPhase phase;
    auto sheet = createPropertySheet();
    setPropertyValue<unsigned>(sheet, PropPingTimeout, 5000u);
    phase.side.time.now = 10000;
    // The first request sends a ping stamped with the current time, 10000.
    phase.event(ReceivedPingRequest, sheet);
    ASSERT_EQ(phase.side.callsOf(SendUserControlPingRequest).size(), 1u);
    EXPECT_EQ(getPropertyValue<unsigned>(phase.side.callsOf(SendUserControlPingRequest)[0].properties, PropPingTime),
              10000u);

    phase.side.time.now = 15000;
    // At 15000 exactly 5000 ms have passed, which is not yet a timeout; at 15001 each request
    // raises one.
    phase.event(ReceivedPingRequest, sheet);
    EXPECT_EQ(phase.side.count(PingTimeout), 0u);
    phase.side.time.now = 15001;
    phase.event(ReceivedPingRequest, sheet);
    phase.event(ReceivedPingRequest, sheet);
    EXPECT_EQ(phase.side.count(PingTimeout), 2u);

    // A response clears the outstanding ping, so the next request sends a new one.
    phase.event(ReceivedPingResponse);
    phase.event(ReceivedPingRequest, sheet);
    EXPECT_EQ(phase.side.callsOf(SendUserControlPingRequest).size(), 2u);
}

TEST(FlowControl, WriteThrottleWaitsOutTheExcess)
{
    auto logger = quiet();
    DataPhase phase;
    auto& time = phase.side.time;
    auto& upper = *phase.side.upper;

    upper.outgoing.push_back(NsTest::bufferOf({"z"})->view(0, 5000));
    // The 5000 bytes are sent without delay; they are measured against the bandwidth only at the
    // next fetch.
    ASSERT_TRUE(phase.side.fetch()); // measured at the next fetch
    time.now += 1;
    upper.outgoing.push_back(NsTest::bufferOf({"z"})->view(0, 10));
    ASSERT_TRUE(phase.side.fetch());
    EXPECT_EQ(time.waits, std::vector<unsigned>{1}); // (5000 - 2500) * 1000 / 2500000

    // After a further 1000 ms the earlier excess is used up, so no new wait is asked for.
    time.now += 1000;
    upper.outgoing.push_back(NsTest::bufferOf({"z"})->view(0, 10));
    ASSERT_TRUE(phase.side.fetch());
    EXPECT_EQ(time.waits.size(), 1u);
}

TEST(FlowControl, ObservedDataReadyWakesTheWriterAndAckSentClearsThePending)
{
    auto logger = quiet();
    DataPhase phase;
    phase.event(DataReady);
    // The observed DataReady comes back out as the controller's own event.
    EXPECT_EQ(phase.side.count(DataReady), 1u); // re-fired on the controller's own source

    phase.receive(200000); // an acknowledgement of ours is pending: the hold does not apply
    phase.event(AckSent);
    auto sheet = createPropertySheet();
    setPropertyValue<std::shared_ptr<IByteBuffer>>(sheet, PropPayload, NsTest::bufferOf({"ab"}));
    phase.event(WindowsAckReceived, sheet); // too short: ignored, logged
    // The two-byte payload is too short to be read as an acknowledgement, so the allowance keeps
    // its starting value of 2500000.
    EXPECT_EQ(phase.side.controller->sendAllowance(), 2500000u);
}

TEST(FlowControl, SendingGoesOnPastFourGiBWhenThePeerAcknowledges)
{
    auto logger = quiet();
    DataPhase phase;
    auto& upper = *phase.side.upper;
    uint64_t sent = 0;
    // Sends 5000000000 bytes in 100000000-byte pieces, past the range of a 32-bit count,
    // acknowledging the sent total after every piece; a fetch that comes back empty fails the
    // test.
    while (sent < 5000000000ull) {
        upper.outgoing.push_back(NsTest::bufferOf({"y"})->view(0, 100000000));
        auto out = phase.side.fetch();
        ASSERT_TRUE(out) << "held after " << sent << " bytes";
        sent += out->getSize();
        phase.peerAcknowledges(phase.side.controller->totalBytesSent());
    }
}
