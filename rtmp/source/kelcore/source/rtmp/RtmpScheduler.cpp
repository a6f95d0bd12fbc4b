/*
 * Queues outgoing messages by stream and by priority, hands them out one at a time by a weighted
 * fair rule, and drops each one only after all its bytes are chunked. schedule and
 * scheduleWithinBound append under the mutex. They charge the length both to m_pendingBytes and to
 * the shared m_budget, then fire DataReady; forget returns those bytes when messages leave. fetch
 * first pops fully written front messages, then picks the non-empty queue whose picks are lowest
 * relative to its priority's share of m_prioritySum. recordPick keeps picks limited to a sliding
 * window. clearStream and a TransportEnded event remove queues, but clearStream keeps a
 * half-written front message so its remaining chunks can still go out.
 */
#include "RtmpScheduler.h"

#include "MessageFields.h"

#include "rtmp/Logger.h"

namespace {

// Value of PropBytesChunked meaning no chunk of the message has been cut yet; isHalfWritten treats
// it as not started.
constexpr unsigned kNotChunkedYet = 0xFFFFFFFFu;

// fetch relies on this test to pop a message: the chunked count stored on the message must equal
// its full length.
bool isWritten(const std::shared_ptr<IMessage>& message)
{
    return getPropertyValue<unsigned>(message, PropBytesChunked) == readMessageFields(message).length;
}

// True only when some but not all bytes are chunked. For length 300: chunked 128 gives true, while
// 0, 300 or the sentinel give false.
bool isHalfWritten(const std::shared_ptr<IMessage>& message)
{
    const unsigned chunked = getPropertyValue<unsigned>(message, PropBytesChunked);
    return chunked != kNotChunkedYet && chunked > 0 && chunked < readMessageFields(message).length;
}

void logRemoval(const std::shared_ptr<IMessage>& message)
{
    const MessageFields fields = readMessageFields(message);
    // Audio, video and AMF0 data messages are logged at trace level; every other type is logged at
    // detail level.
    const NsCommon::LogLevel level =
        (fields.type == Audio || fields.type == Video || fields.type == Amf0Data) ? NsCommon::LogTrace : NsCommon::LogDetail;
    SDK_LOG(level, "[NetStream]: Outgoing message details. Timestamp: %u\tType: %d\tLength: %u", fields.timestamp,
            static_cast<int>(fields.type), fields.length);
}

} // namespace

std::shared_ptr<IMessageScheduler> createRtmpScheduler()
{
    return std::make_shared<RtmpScheduler>();
}

// Gives back to the shared budget the bytes still counted as pending, because no forget ran for
// the messages left in the queues.
RtmpScheduler::~RtmpScheduler()
{
    m_budget.give(m_pendingBytes);
}

void RtmpScheduler::queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id)
{
    ScopedMutexLock lock(m_mutex);
    NsCommon::answerQuery<NsCommon::Offer<IEventSource, IID_IEventSource>,
                          NsCommon::Offer<IMessagePump, IID_IMessagePump>,
                          NsCommon::Offer<IEventObserver, IID_IEventObserver>,
                          NsCommon::Offer<IMessageScheduler, IID_IMessageScheduler>>(result, id, this);
}

// After closeQueues the message is dropped silently. The budget is charged with take rather than
// tryTake, so this path ignores kMaxUnsentBytes and refuseNew; only m_closed stops it.
void RtmpScheduler::schedule(std::shared_ptr<IMessage> message, int32_t streamId, EMessagePriority priority)
{
    ScopedMutexLock lock(m_mutex);
    if (m_closed) {
        return;
    }
    const uint64_t length = readMessageFields(message).length;
    m_budget.take(length);
    append(std::move(message), streamId, priority, length);
}

// The local checks run before tryTake, so the shared budget is only reserved when this scheduler
// would accept. Example: pending 900, length 200, limit 1000 gives false without touching the
// budget. closeQueues also sets m_refusing, so a closed scheduler refuses here too.
bool RtmpScheduler::scheduleWithinBound(std::shared_ptr<IMessage> message, int32_t streamId, EMessagePriority priority)
{
    ScopedMutexLock lock(m_mutex);
    const uint64_t length = readMessageFields(message).length;
    if (m_refusing || m_pendingBytes + length > kMaxUnsentBytes || !m_budget.tryTake(length)) {
        return false;
    }
    append(std::move(message), streamId, priority, length);
    return true;
}

// Caller holds the mutex. A new queue adds its priority to m_prioritySum and gets a fresh serial,
// which lets recordPick tell it apart from an earlier queue with the same key. Resetting closing
// lets a queue marked by clearStream live on once new messages arrive.
void RtmpScheduler::append(std::shared_ptr<IMessage> message, int32_t streamId, EMessagePriority priority,
                           uint64_t length)
{
    StreamQueues& stream = m_streams[streamId];
    auto [queue, created] = stream.try_emplace(priority);
    if (created) {
        m_prioritySum += priority;
        queue->second.serial = ++m_queuesMade;
    }
    queue->second.closing = false;
    setPropertyValue<int>(message, PropMessagePriority, static_cast<int>(priority));
    queue->second.messages.push_back(std::move(message));
    m_pendingBytes += length;
    fireEvent(DataReady, nullptr);
}

// Queues whose front message is half written keep only that message and are marked closing;
// dropWrittenFront removes them once it completes. All other queues are removed at once with their
// bytes returned. The stream entry goes only when no queue is left.
void RtmpScheduler::clearStream(int32_t streamId)
{
    ScopedMutexLock lock(m_mutex);
    auto stream = m_streams.find(streamId);
    if (stream == m_streams.end()) {
        return;
    }
    for (auto queue = stream->second.begin(); queue != stream->second.end();) {
        auto& messages = queue->second.messages;
        if (!messages.empty() && isHalfWritten(messages.front())) {
            // The peer already holds the start of this message: it is finished, the rest goes.
            forget(messages.begin() + 1, messages.end());
            messages.erase(messages.begin() + 1, messages.end());
            queue->second.closing = true;
            ++queue;
        } else {
            // removeQueue advances the iterator through erase, so the loop must not increment it
            // again.
            removeQueue(stream->second, queue);
        }
    }
    if (stream->second.empty()) {
        m_streams.erase(stream);
    }
}

void RtmpScheduler::refuseNew()
{
    ScopedMutexLock lock(m_mutex);
    m_refusing = true;
}

// Reports m_refusing, which refuseNew sets as well, so this turns true before the transport ends.
bool RtmpScheduler::isClosed()
{
    ScopedMutexLock lock(m_mutex);
    return m_refusing;
}

void RtmpScheduler::OnEvent(EEventId id, std::string, std::shared_ptr<IPropertySheet>)
{
    if (id == TransportEnded) {
        closeQueues();
    }
}

// Returns every queued byte, shuts both intake paths, and resets the pick window, ring position
// and priority sum to match an empty scheduler.
void RtmpScheduler::closeQueues()
{
    ScopedMutexLock lock(m_mutex);
    m_closed = true;
    m_refusing = true;
    for (auto& [streamId, stream] : m_streams) {
        for (auto& [priority, queue] : stream) {
            forget(queue.messages.begin(), queue.messages.end());
        }
    }
    m_streams.clear();
    m_recentPicks.clear();
    m_ringPosition = 0;
    m_prioritySum = 0;
}

// The iterator is taken by reference and left on the next queue, so callers can keep looping.
void RtmpScheduler::removeQueue(StreamQueues& stream, StreamQueues::iterator& queue)
{
    forget(queue->second.messages.begin(), queue->second.messages.end());
    m_prioritySum -= queue->first;
    queue = stream.erase(queue);
}

void RtmpScheduler::hasPending()
{
    ScopedMutexLock lock(m_mutex);
    if (getTotalPending() > 0) {
        fireEvent(DataReady, nullptr);
    }
}

// Counts messages, not bytes; a half-written front message still counts.
unsigned RtmpScheduler::getTotalPending()
{
    ScopedMutexLock lock(m_mutex);
    unsigned total = 0;
    for (const auto& [streamId, stream] : m_streams) {
        for (const auto& [priority, queue] : stream) {
            total += static_cast<unsigned>(queue.messages.size());
        }
    }
    return total;
}

unsigned RtmpScheduler::getPendingCount(int32_t streamId)
{
    ScopedMutexLock lock(m_mutex);
    auto stream = m_streams.find(streamId);
    if (stream == m_streams.end()) {
        return 0;
    }
    unsigned total = 0;
    for (const auto& [priority, queue] : stream->second) {
        total += static_cast<unsigned>(queue.messages.size());
    }
    return total;
}

uint64_t RtmpScheduler::getPendingBytes()
{
    ScopedMutexLock lock(m_mutex);
    return m_pendingBytes;
}

// Caller holds the mutex. Only the byte accounting is undone here: the length goes back to
// m_budget and is subtracted from m_pendingBytes; the caller erases the messages itself.
void RtmpScheduler::forget(Messages::const_iterator first, Messages::const_iterator last)
{
    for (; first != last; ++first) {
        const uint64_t length = readMessageFields(*first).length;
        m_pendingBytes -= length;
        m_budget.give(length);
    }
}

// Each queue adds its priority once, so two streams with audio queues count the audio priority
// twice.
int32_t RtmpScheduler::getPrioritySum()
{
    ScopedMutexLock lock(m_mutex);
    return m_prioritySum;
}

// Returns false only when the queue was removed, which leaves the iterator on the next queue; true
// means the caller must still advance it. At most one written message is popped per call.
bool RtmpScheduler::dropWrittenFront(StreamQueues& stream, StreamQueues::iterator& queue)
{
    auto& messages = queue->second.messages;
    if (messages.empty() || !isWritten(messages.front())) {
        return true;
    }
    logRemoval(messages.front());
    forget(messages.begin(), messages.begin() + 1);
    messages.pop_front();
    if (messages.empty() && queue->second.closing) {
        removeQueue(stream, queue);
        return false;
    }
    return true;
}

// Each call scans every queue; score = picks / (priority / prioritySum), the lowest wins, and ties
// go to the first in map order. Example: priorities 1 and 3 give a sum of 4; with picks 2 and 5
// the scores are 8 and about 6.67, so the priority-3 queue wins. The returned message stays queued
// until fully chunked, so it can be returned again. Streams found empty are erased during the
// scan.
std::shared_ptr<IMessage> RtmpScheduler::fetch()
{
    ScopedMutexLock lock(m_mutex);
    Queue* best = nullptr;
    QueueKey bestKey{};
    float bestScore = 0.0f;
    for (auto stream = m_streams.begin(); stream != m_streams.end();) {
        for (auto queue = stream->second.begin(); queue != stream->second.end();) {
            if (!dropWrittenFront(stream->second, queue)) {
                continue; // removed; `queue` already points at the next one
            }
            Queue& current = queue->second;
            if (!current.messages.empty()) {
                const float share = static_cast<float>(queue->first) / static_cast<float>(m_prioritySum);
                const float score = static_cast<float>(current.picks) / share;
                if (best == nullptr || score < bestScore) {
                    best = &current;
                    bestKey = {stream->first, queue->first};
                    bestScore = score;
                }
            }
            ++queue;
        }
        if (stream->second.empty()) {
            stream = m_streams.erase(stream);
        } else {
            ++stream;
        }
    }
    if (best == nullptr) {
        return nullptr;
    }
    recordPick(bestKey, *best);
    return best->messages.front();
}

// Each pick goes into a ring of kPickWindow entries; once the ring is full, the overwritten pick
// is taken off its queue's count, so picks counts only the last kPickWindow choices.
void RtmpScheduler::recordPick(const QueueKey& key, Queue& queue)
{
    ++queue.picks;
    const Pick pick{key, queue.serial};
    if (m_recentPicks.size() < kPickWindow) {
        m_recentPicks.push_back(pick);
        return;
    }
    const Pick replaced = m_recentPicks[m_ringPosition];
    m_recentPicks[m_ringPosition] = pick;
    // The ring position moves only once the window is full; closeQueues resets it to 0 together
    // with the window.
    m_ringPosition = (m_ringPosition + 1) % kPickWindow;
    // The queue picked then may be gone: its stream was cleared, or it was emptied after such a
    // clear. A queue of the same stream and priority made since is another one.
    auto stream = m_streams.find(replaced.key.first);
    if (stream == m_streams.end()) {
        return;
    }
    auto oldQueue = stream->second.find(replaced.key.second);
    if (oldQueue != stream->second.end() && oldQueue->second.serial == replaced.serial) {
        --oldQueue->second.picks;
    }
}
