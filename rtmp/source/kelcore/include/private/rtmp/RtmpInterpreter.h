#pragma once
// Protocol control messages in both directions, and the routing of every other message to the
// sink registered for its message stream.

#include "rtmp/EventSource.h"
#include "rtmp/MessageInterpreter.h"
#include "rtmp/Mutex.h"
#include "StreamSinks.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

class RtmpInterpreter final : public IMessageInterpreter,
                              public IMessageSink,
                              public EventSourceImpl,
                              public IEventObserver,
                              public std::enable_shared_from_this<RtmpInterpreter> {
public:
    explicit RtmpInterpreter(bool isServer);

    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id) override;

    bool registerStream(int32_t streamId, std::shared_ptr<IMessageSink> sink) override;
    void unregisterStream(int32_t streamId) override;
    void setScheduler(std::shared_ptr<IMessageScheduler> scheduler) override;
    void sendUserControlEvent(int32_t streamId, std::shared_ptr<IPropertySheet> event) override;

    void PushMessage(std::shared_ptr<IMessage> message) override;
    void OnEvent(EEventId id, std::string name, std::shared_ptr<IPropertySheet> properties) override;

private:
    void route(const std::shared_ptr<IMessage>& message);
    void handleControl(uint8_t type, const std::shared_ptr<IMessage>& message);
    void handleUserControl(const std::shared_ptr<IMessage>& message, const std::shared_ptr<IByteBuffer>& payload);
    // Queues a control message of `type` with `payload` on stream 0 at control priority.
    void queueControl(uint8_t type, const std::shared_ptr<IByteBuffer>& payload);
    void queue(const std::shared_ptr<IMessage>& message);
    // Whether a control message may be queued on stream 0 (waits while a full queue drains).
    bool roomForControlMessage(IMessageScheduler& scheduler);
    // The same on an I/O thread, where nothing may wait; `pending` is at the bound.
    bool roomWithoutWaiting(IMessageScheduler& scheduler, unsigned pending);
    void markPeerNotReading();

    const bool m_bIsServer;
    StreamSinks m_streamSinks;
    // Streams whose messages are being dropped for want of a sink; logged once until a sink
    // is registered for the stream again.
    std::set<int32_t> m_streamsWithoutSink;
    std::shared_ptr<IMutex> m_pMutex;
    std::shared_ptr<IMessageScheduler> m_pScheduler;
    std::mutex m_notReadingMutex; // guards the three below
    bool m_bPeerNotReading = false; // control messages are being dropped (logged once)
    std::optional<std::chrono::steady_clock::time_point> m_roomSince; // the queue has had room since
    std::optional<std::chrono::steady_clock::time_point> m_lastProgress; // past the bound on an I/O thread
};
