#pragma once
// Helpers for driving protocol controllers in tests: a fake clock, an upper layer that records
// what it receives and serves what it is given, and a loop that runs two controllers' handshake.

#include "RtmpProtocolController.h"

#include "ByteBufferTesting.h"
#include "CapturingLogger.h"
#include "EventTesting.h"

#include <deque>
#include <vector>

namespace NsTest {

struct FakeClock {
    unsigned now = 1000;
    std::vector<unsigned> waits; // the throttle's waits, in the order they were asked for

    ControllerClock clock()
    {
        return ControllerClock{[this] { return now; }};
    }
};

class UpperLayer : public IBytesSink, public IBytesPump, public std::enable_shared_from_this<UpperLayer> {
public:
    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id) override
    {
        result.reset();
        if (id == IID_IBytesSink) {
            NsCommon::answerInterface<IBytesSink>(result, this);
        } else if (id == IID_IBytesPump) {
            NsCommon::answerInterface<IBytesPump>(result, this);
        }
    }
    void push(std::shared_ptr<IByteBuffer> bytes) override { received.push_back(bytes); }
    std::shared_ptr<IByteBuffer> fetch() override
    {
        if (outgoing.empty()) {
            return nullptr;
        }
        auto next = outgoing.front();
        outgoing.pop_front();
        return next;
    }

    std::vector<std::shared_ptr<IByteBuffer>> received;
    std::deque<std::shared_ptr<IByteBuffer>> outgoing;
};

struct ControllerUnderTest {
    FakeClock time;
    std::shared_ptr<RtmpProtocolController> controller;
    std::shared_ptr<UpperLayer> upper = std::make_shared<UpperLayer>();
    std::shared_ptr<RecordingObserver> events = std::make_shared<RecordingObserver>();

    explicit ControllerUnderTest(bool isServer)
        : controller(std::make_shared<RtmpProtocolController>(isServer, time.clock()))
    {
        controller->setBytesSink(upper);
        controller->setBytesPump(upper);
        subscribeEvent(controller, events, "", AllEvents);
    }

    // Fetches the way the transport does: a fetch the throttle held back is made again once the
    // wait it asked for has passed on the fake clock.
    std::shared_ptr<IByteBuffer> fetch()
    {
        auto bytes = controller->fetch();
        if (const unsigned wait = bytes ? 0 : controller->fetchAgainAfter(); wait != 0) {
            time.waits.push_back(wait);
            time.now += wait;
            bytes = controller->fetch();
        }
        return bytes;
    }

    size_t count(EEventId id)
    {
        size_t n = 0;
        for (const auto& call : events->calls()) {
            n += call.id == id ? 1 : 0;
        }
        return n;
    }

    std::vector<NsTest::RecordingObserver::Call> callsOf(EEventId id)
    {
        std::vector<NsTest::RecordingObserver::Call> found;
        for (const auto& call : events->calls()) {
            if (call.id == id) {
                found.push_back(call);
            }
        }
        return found;
    }
};

// Moves every byte one controller has to send into the other, in pieces of at most `piece`
// bytes, until neither has anything left. Returns the number of bytes moved.
inline size_t pumpBetween(RtmpProtocolController& from, RtmpProtocolController& to, unsigned piece)
{
    size_t moved = 0;
    while (auto bytes = from.fetch()) {
        const unsigned size = bytes->getSize();
        for (unsigned offset = 0; offset < size; offset += piece) {
            const unsigned length = std::min(piece, size - offset);
            auto part = IByteBuffer::Create(length, nullptr);
            part->copy(bytes->view(offset, length), length);
            to.push(part);
        }
        moved += size;
    }
    return moved;
}

inline void runHandshake(ControllerUnderTest& client, ControllerUnderTest& server, unsigned piece = 1u << 20)
{
    for (int round = 0; round < 8; ++round) {
        pumpBetween(*client.controller, *server.controller, piece);
        pumpBetween(*server.controller, *client.controller, piece);
    }
}

} // namespace NsTest
