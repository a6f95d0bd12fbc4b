#include "rtmp/EventSource.h"

void EventSourceImpl::queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId)
{
    // The implementing classes answer IID_IEventSource with this base themselves.
    result.reset();
}

void EventSourceImpl::addObserver(std::weak_ptr<IEventObserver> observer, std::string name, EEventId id)
{
    std::lock_guard<std::mutex> lock(m_tableMutex);
    EntryList& list = m_table[id];
    pruneLocked(list);
    list.push_back(Entry{std::move(observer), std::move(name), false});
}

void EventSourceImpl::removeObserver(std::weak_ptr<IEventObserver> observer, EEventId id)
{
    auto wanted = observer.lock();
    if (!wanted) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_tableMutex);
    auto found = m_table.find(id);
    if (found == m_table.end()) {
        return;
    }
    EntryList& list = found->second;
    for (auto entry = list.begin(); entry != list.end(); ++entry) {
        if (entry->removed) {
            continue;
        }
        auto current = entry->observer.lock();
        if (current && current.get() == wanted.get()) {
            if (m_activeWalks > 0) {
                entry->removed = true; // a walk may stand on it; dropped when the walks end
            } else {
                list.erase(entry);
            }
            return;
        }
    }
}

void EventSourceImpl::fireEvent(EEventId id, std::shared_ptr<IPropertySheet> properties)
{
    if (id == AllEvents) {
        SDK_ASSERT_FAILED();
    }
    std::unique_lock<std::mutex> lock(m_tableMutex);
    ++m_activeWalks;
    lock.unlock();

    // The walk ends (and deferred removals are pruned) also when an observer throws.
    struct WalkEnd {
        EventSourceImpl& source;
        std::unique_lock<std::mutex>& lock;
        ~WalkEnd()
        {
            if (!lock.owns_lock()) {
                lock.lock();
            }
            if (--source.m_activeWalks == 0) {
                for (auto& [listId, list] : source.m_table) {
                    source.pruneLocked(list);
                }
            }
        }
    } walkEnd{*this, lock};

    // The id's own observers, then those of every event; each list is looked up only when
    // its turn comes, so an all-events observer added by the first walk hears this event too.
    for (int32_t listId : {static_cast<int32_t>(id), static_cast<int32_t>(AllEvents)}) {
        lock.lock();
        auto found = m_table.find(listId);
        lock.unlock();
        if (found != m_table.end()) {
            notify(found->second, id, properties);
        }
    }

}

void EventSourceImpl::notify(EntryList& list, EEventId id, const std::shared_ptr<IPropertySheet>& properties)
{
    std::unique_lock<std::mutex> lock(m_tableMutex);
    // Entries stay in place while any walk is active, so the iterator survives the unlocked
    // calls; entries appended meanwhile are reached by the same walk.
    for (auto entry = list.begin(); entry != list.end(); ++entry) {
        if (entry->removed) {
            continue;
        }
        std::shared_ptr<IEventObserver> observer = entry->observer.lock();
        if (!observer) {
            continue;
        }
        std::string name = entry->name;
        lock.unlock();
        observer->OnEvent(id, std::move(name), properties);
        observer.reset();
        lock.lock();
    }
}

void EventSourceImpl::pruneLocked(EntryList& list)
{
    if (m_activeWalks > 0) {
        return;
    }
    list.remove_if([](const Entry& entry) { return entry.removed || entry.observer.expired(); });
}

const char* GetEventString(EEventId id)
{
    switch (id) {
    case DataReady: return "DataReady";
    case ProtocolHandshakeDone: return "ProtocolHandshakeDone";
    case ChangeOutChunkSize: return "ChangeOutChunkSize";
    case ChangeInChunkSize: return "ChangeInChunkSize";
    case SetWindowSize: return "SetWindowSize";
    case SetPeerWindowSize: return "SetPeerWindowSize";
    case SetDefaultBandwidth: return "SetDefaultBandwidth";
    case SetDownStreamBandwidth: return "SetDownStreamBandwidth";
    case SetPeerDownStreamBandwidth: return "SetPeerDownStreamBandwidth";
    case SendWindowAcknowledgement: return "SendWindowAcknowledgement";
    case AbortChunkStream: return "AbortChunkStream";
    case SendAbortMessage: return "SendAbortMessage";
    case SendUserControlSetBufferLength: return "SendUserControlSetBufferLength";
    case SendUserControlPingRequest: return "SendUserControlPingRequest";
    case WindowsAckReceived: return "WindowsAckReceived";
    case AckSent: return "AckSent";
    case ReceivedPingRequest: return "ReceivedPingRequest";
    case ReceivedPingResponse: return "ReceivedPingResponse";
    case DiscardStream: return "DiscardStream";
    case TransportEnded: return "TransportEnded";
    default: return "Undefined";
    }
}
