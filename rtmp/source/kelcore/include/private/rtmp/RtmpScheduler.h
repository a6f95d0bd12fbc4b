#pragma once
// The outgoing queues of one connection, one per (message stream id, priority). Every fetch
// serves the queue with the fewest recent picks relative to its share of the priorities, so
// over a window of 100 picks each busy queue gets picks in proportion to its priority.

#include "rtmp/EventSource.h"
#include "rtmp/MessageScheduler.h"
#include "rtmp/Mutex.h"

#include "UnsentByteBudget.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <utility>
#include <vector>

class RtmpScheduler final : public IMessageScheduler,
                            public IMessagePump,
                            public EventSourceImpl,
                            public IEventObserver,
                            public std::enable_shared_from_this<RtmpScheduler> {
public:
    static constexpr size_t kPickWindow = 100;

    // `budget` (which outlives the scheduler) holds the queued bytes of this and other
    // connections together.
    explicit RtmpScheduler(UnsentByteBudget& budget = UnsentByteBudget::process())
        : m_budget(budget),
          m_mutex(Synchronizer::NewMutex())
    {
    }
    // Gives what is still queued back to the budget.
    ~RtmpScheduler() override;

    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id) override;

    void schedule(std::shared_ptr<IMessage> message, int32_t streamId, EMessagePriority priority) override;
    [[nodiscard]] bool scheduleWithinBound(std::shared_ptr<IMessage> message, int32_t streamId,
                                           EMessagePriority priority) override;
    void clearStream(int32_t streamId) override;
    void refuseNew() override;
    void closeQueues() override;
    bool isClosed() override;
    void hasPending() override;
    unsigned getTotalPending() override;
    unsigned getPendingCount(int32_t streamId) override;
    uint64_t getPendingBytes() override;
    std::shared_ptr<IMessage> fetch() override;
    // TransportEnded of the transport the queues feed: nothing queued can leave any more.
    void OnEvent(EEventId id, std::string name, std::shared_ptr<IPropertySheet> properties) override;

    int32_t getPrioritySum();

private:
    using Messages = std::deque<std::shared_ptr<IMessage>>;
    struct Queue {
        Messages messages;      // oldest first
        int32_t picks = 0;      // picks of this queue in the window
        bool closing = false;   // its stream was cleared while its front message was half written
        uint64_t serial = 0;    // tells it from an earlier queue of the same stream and priority
    };
    using StreamQueues = std::map<int32_t, Queue>; // by priority
    using QueueKey = std::pair<int32_t, int32_t>;  // (stream id, priority)
    struct Pick {
        QueueKey key;
        uint64_t serial; // of the queue picked: a removed queue's picks count for no later one
    };

    // Removes the front message when it is completely written; a closing queue that is then
    // empty goes away. False when the queue itself was removed.
    bool dropWrittenFront(StreamQueues& stream, StreamQueues::iterator& queue);
    void removeQueue(StreamQueues& stream, StreamQueues::iterator& queue);
    // Takes the lengths of messages leaving the queues off the pending bytes and the budget.
    void forget(Messages::const_iterator first, Messages::const_iterator last);
    void append(std::shared_ptr<IMessage> message, int32_t streamId, EMessagePriority priority, uint64_t length);
    void recordPick(const QueueKey& key, Queue& queue);

    std::map<int32_t, StreamQueues> m_streams;
    std::vector<Pick> m_recentPicks;
    uint64_t m_queuesMade = 0;
    unsigned m_ringPosition = 0;
    int32_t m_prioritySum = 0;
    uint64_t m_pendingBytes = 0; // the lengths of the queued messages, also held in m_budget
    bool m_closed = false;       // closeQueues ran: nothing is queued any more
    bool m_refusing = false;     // refuseNew or closeQueues ran: scheduleWithinBound takes nothing
    UnsentByteBudget& m_budget;
    std::shared_ptr<IMutex> m_mutex;
};
