/*
 * Holds one interpreter, a scheduler from createRtmpScheduler and a recording observer, wired
 * together in the constructor. push and event reach the interpreter through its IMessageSink and
 * IEventObserver interfaces. queued drains whatever the interpreter handed to the scheduler.
 */
#pragma once
// An RTMP interpreter with a real scheduler under it, driven directly by a test.

#include "ChunkTesting.h"
#include "EventTesting.h"

#include "rtmp/MessageInterpreter.h"
#include "rtmp/MessageScheduler.h"

#include <utility>
#include <vector>

namespace NsTest {

struct InterpreterUnderTest {
    std::shared_ptr<IMessageInterpreter> interpreter;
    std::shared_ptr<IMessageScheduler> scheduler = createRtmpScheduler();
    std::shared_ptr<RecordingObserver> events = std::make_shared<RecordingObserver>();

    explicit InterpreterUnderTest(bool isServer = false)
        : interpreter(NsCommon::queryAs<IMessageInterpreter>(createRtmpInterpreter(isServer), IID_IMessageInterpreter))
    {
        // Answers such as ping responses are queued on this scheduler, so it is attached before
        // any push; the observer is subscribed for every event id.
        interpreter->setScheduler(scheduler);
        subscribeEvent(interpreter, events, "", AllEvents);
    }

    void push(const std::shared_ptr<IMessage>& message)
    {
        NsCommon::queryAs<IMessageSink>(NsCommon::asRoot<IMessageInterpreter>(interpreter), IID_IMessageSink)
            ->PushMessage(message);
    }

    void event(EEventId id, const std::shared_ptr<IPropertySheet>& sheet)
    {
        NsCommon::queryAs<IEventObserver>(NsCommon::asRoot<IMessageInterpreter>(interpreter), IID_IEventObserver)
            ->OnEvent(id, "", sheet);
    }

    // The messages queued on the scheduler, in the order it serves them, with their priority.
    std::vector<std::pair<MessageRecord, int>> queued()
    {
        auto pump = NsCommon::queryAs<IMessagePump>(NsCommon::asRoot<IMessageScheduler>(scheduler), IID_IMessagePump);
        std::vector<std::pair<MessageRecord, int>> result;
        while (auto message = pump->fetch()) {
            result.emplace_back(recordOf(message), getPropertyValue<int>(message, PropMessagePriority));
            // Each fetched message is marked as fully chunked, as a chunkifier would mark it,
            // before the next fetch. queued drains the scheduler, so a second call returns only
            // messages queued since.
            setPropertyValue<unsigned>(message, PropBytesChunked, getPropertyValue<unsigned>(message, PropMessageLength));
        }
        return result;
    }
};

} // namespace NsTest
