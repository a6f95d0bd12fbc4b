/*
 * Keeps the server's authoritative copy of one shared object: properties in m_slots, subscribed
 * channels held weakly, a version counter, a byte count bounded by a quota, and, when persistence
 * applies, a file. processSlotEvents takes each decoded client message under m_mutex and handles
 * its events in order. Use sends the full state and then subscribes the channel. RequestChange
 * checks the version and the quota, updates the slot, answers Success to the requester and sends
 * Change to the other subscribers. SendMsg goes to every subscriber and RequestRemove ends in a
 * Remove to all. Release and releaseClient drop the subscriber and, once none is left, save a
 * persistent object's unsaved changes.
 */
#include "ServerSharedObject.h"

#include "SharedObjectSending.h"
#include "SharedObjectValues.h"

#include "rtmp/Exception.h"
#include "rtmp/LogText.h"
#include "rtmp/Logger.h"

#include <algorithm>

using NsKelCalvane::TSharedObjectValues;

namespace {

// The first entry of an event that should hold one, with the reports of a different count.
const TSharedObjectValues::value_type* firstEntry(const std::shared_ptr<TSharedObjectValues>& values,
                                                  const char* moreThanOneText)
{
    // A missing or empty list yields nullptr, and callers then skip the event.
    if (!values || values->empty()) {
        SDK_ASSERT_FAILED();
        return nullptr;
    }
    // Extra entries are only reported; the caller acts on the first one in the container's own
    // order.
    if (values->size() > 1) {
        SDK_ASSERT_FAILED();
        SDK_LOG(NsCommon::LogTrace, "%s", moreThanOneText);
    }
    return &*values->begin();
}

// 8 << 20 is 8,388,608 bytes, the quota admitValue checks m_storedBytes against.
constexpr size_t kLargestObjectBytes = 8u << 20;
// Covers what a property adds around its name and value in a Change event and a file record.
constexpr size_t kPropertyFraming = 16;

// For example, name "score" (5 bytes) with a 9-byte value counts 16 + 5 + 9 = 30. A property with
// no value still counts 16 plus its name.
size_t storedBytesOf(const std::string& name, const std::shared_ptr<IByteBuffer>& value)
{
    return kPropertyFraming + name.size() + (value ? value->getSize() : 0);
}

} // namespace

// Loading runs here without the lock because the object is not yet reachable by another thread.
ServerSharedObject::ServerSharedObject(std::string name, bool persistent, std::weak_ptr<ISharedObjectSink> sink,
                                       std::shared_ptr<const NsKelCalvane::PersistenceFolder> folder)
    : SharedObjectCommon(std::move(name), persistent),
      m_sink(std::move(sink)),
      m_folder(persistent && folder && folder->enabled() ? std::move(folder) : nullptr)
{
    if (m_folder) {
        loadFromFile();
    }
}

void ServerSharedObject::queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id)
{
    // Answers only for IServerSideSharedObject; any other id is left to answerQuery.
    NsCommon::answerQuery<NsCommon::Offer<IServerSideSharedObject, IID_IServerSideSharedObject>>(result, id, this);
}

bool ServerSharedObject::connect()
{
    // A server-side object is never connected, so a call here is reported and refused.
    SDK_ASSERT_FAILED();
    return false;
}

bool ServerSharedObject::setProperty(const std::string& name, std::shared_ptr<IByteBuffer> value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only a name not yet present is taken. An existing property, a null value or one over the
    // quota leaves the object unchanged and returns false.
    if (!value || m_slots.count(name) > 0 || !admitValue(name, value)) {
        return false;
    }
    // The slot is created empty and filled through setValue, the same path onRequestChange uses.
    // It is stamped with the current version, and m_version itself is not advanced here.
    auto slot = std::make_shared<Slot>(name, nullptr, static_cast<int32_t>(m_version));
    slot->setValue(std::move(value));
    m_slots.emplace(name, slot);
    m_dirty = true;
    // Every subscriber receives the Change, since no client asked for it.
    broadcastChange(nullptr, *slot);
    return true;
}

// ---- Subscribers and what they are sent --------------------------------------------------------

void ServerSharedObject::sendToClient(IChannel& channel, TEvents events)
{
    // Only Exception is caught here. One client's failed send is logged so the loops over other
    // subscribers go on.
    try {
        // A client whose connection refuses the message (it does not read) misses it, as it
        // would miss it on a connection that breaks.
        static_cast<void>(NsKelCalvane::sendSharedObjectMessage(*m_interpreter, channel, m_name, m_version, m_flags,
                                                                std::move(events)));
    } catch (const Exception& e) {
        SDK_LOG(NsCommon::LogError, "[ServerSharedObject]: Exception encountered while sending %d", e.getCode());
    }
}

void ServerSharedObject::updateClient(IChannel& channel, const Slot& slot)
{
    bool readable = true;
    // holdsAmfValue reports whether the bytes hold a real value and clears `readable` when they
    // cannot be parsed.
    const bool present = NsKelCalvane::holdsAmfValue(slot.m_value, readable);
    // Unreadable bytes send nothing, neither Change nor Remove.
    if (!readable) {
        SDK_LOG(NsCommon::LogError, "[ServerSharedObject]: Encountered amf deserialization error in UpdateClient");
        return;
    }
    // A slot without a value goes out as a Remove that carries only its name.
    const int type = present ? kSharedObjectEvent_Change : kSharedObjectEvent_Remove;
    sendToClient(channel, {{type, NsKelCalvane::valuesEventData(slot.m_name, present ? slot.m_value : nullptr)}});
}

void ServerSharedObject::broadcastChange(const IChannel* excluded, const Slot& slot)
{
    for (const auto& subscriber : m_subscribers) {
        auto channel = subscriber.lock();
        // Expired channels fail to lock and are skipped, but they stay in the list until
        // removeSubscriber purges them.
        if (channel && channel.get() != excluded) {
            updateClient(*channel, slot);
        }
    }
}

void ServerSharedObject::broadcastMessage(const std::string& method, const std::shared_ptr<IByteBuffer>& arguments)
{
    for (const auto& subscriber : m_subscribers) {
        // The sender is included, so it gets its own message back like every other subscriber.
        if (auto channel = subscriber.lock()) {
            sendToClient(*channel, {{kSharedObjectEvent_SendMsg, NsKelCalvane::valuesEventData(method, arguments)}});
        }
    }
}

bool ServerSharedObject::isSubscriber(const IChannel* channel) const
{
    // Matches by channel address. An expired entry locks to null and never equals a live channel.
    return std::any_of(m_subscribers.begin(), m_subscribers.end(),
                       [&](const std::weak_ptr<IChannel>& subscriber) { return subscriber.lock().get() == channel; });
}

void ServerSharedObject::addSubscriber(const std::shared_ptr<IChannel>& channel)
{
    // A second Use from the same channel does not add a duplicate, so it is not sent each
    // broadcast twice.
    if (!isSubscriber(channel.get())) {
        m_subscribers.push_back(channel);
    }
}

// Removes at most one matching entry, then every expired one.
void ServerSharedObject::removeSubscriber(const IChannel* channel)
{
    auto found = std::find_if(m_subscribers.begin(), m_subscribers.end(),
                              [&](const std::weak_ptr<IChannel>& subscriber) { return subscriber.lock().get() == channel; });
    if (found != m_subscribers.end()) {
        m_subscribers.erase(found);
    }
    // Channels that have gone are forgotten too.
    m_subscribers.erase(std::remove_if(m_subscribers.begin(), m_subscribers.end(),
                                       [](const std::weak_ptr<IChannel>& subscriber) { return subscriber.expired(); }),
                        m_subscribers.end());
}

// ---- A client's events -------------------------------------------------------------------------

void ServerSharedObject::processSlotEvents(std::shared_ptr<ContainerCommand> container,
                                           std::shared_ptr<IChannel> channel)
{
    // Without a container or channel there is no one to answer, so the message is ignored.
    if (!container || !channel) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // The client's version is taken once from the message header and used for every RequestChange
    // in it.
    const uint32_t headerVersion = static_cast<uint32_t>(container->m_version);
    for (const auto& [type, data] : container->m_events) {
        // Recomputed per event: a Use earlier in the same message makes later requests count, and
        // a Release ends them.
        const bool fromSubscriber = isSubscriber(channel.get());
        switch (type) {
        case kSharedObjectEvent_Use: onUse(channel); break;
        case kSharedObjectEvent_Release:
            removeSubscriber(channel.get());
            saveWhenUnused();
            break;
        case kSharedObjectEvent_RequestChange:
            // A stale change request aborts the loop, so every later event of this message is
            // dropped too.
            if (fromSubscriber && !onRequestChange(headerVersion, data, channel)) {
                return;
            }
            break;
        case kSharedObjectEvent_SendMsg:
            if (fromSubscriber) {
                if (!data) {
                    SDK_ASSERT_FAILED();
                    break;
                }
                if (const auto* entry = firstEntry(NsKelCalvane::sharedObjectValuesOf(data),
                                                   "[ServerSharedObject]: Got more than one send message event per "
                                                   "slot. Processing the first one and Ignoring the rest")) {
                    broadcastMessage(entry->first, entry->second);
                }
            }
            break;
        case kSharedObjectEvent_RequestRemove:
            if (fromSubscriber && data) {
                if (const auto* entry = firstEntry(NsKelCalvane::sharedObjectValuesOf(data),
                                                   "[ServerSharedObject]: Got more than one remove event per slot. "
                                                   "Processing the first one and Ignoring the rest")) {
                    removeProperty(entry->first);
                }
            }
            break;
        case kSharedObjectEvent_Success:
        case kSharedObjectEvent_Status:
        // These are server-to-client events, and a client that sends them is reported; unknown
        // types are ignored silently.
        case kSharedObjectEvent_Clear: SDK_ASSERT_FAILED(); break;
        default: break;
        }
        // Requests from a channel that has not sent Use are ignored above and only logged here.
        const bool request = type == kSharedObjectEvent_RequestChange || type == kSharedObjectEvent_SendMsg ||
                             type == kSharedObjectEvent_RequestRemove;
        if (request && !fromSubscriber) {
            SDK_LOG(NsCommon::LogTrace, "[ServerSharedObject]: Ignoring event %d of a client that does not use %s",
                    type, NsCommon::logText(m_name).c_str());
        }
    }
}

void ServerSharedObject::onUse(const std::shared_ptr<IChannel>& channel)
{
    // UseSuccess must come first, then one Change per property that has a value.
    TEvents events{{kSharedObjectEvent_UseSuccess, nullptr}};
    for (const auto& [name, slot] : m_slots) {
        if (slot->m_value) {
            events.emplace_back(kSharedObjectEvent_Change, NsKelCalvane::valuesEventData(name, slot->m_value));
        }
    }
    // An empty transient object also sends Clear.
    if (m_slots.empty() && !persistent()) {
        events.emplace_back(kSharedObjectEvent_Clear, nullptr);
    }
    // The state is sent before subscribing, and the lock keeps any change from slipping in
    // between.
    sendToClient(*channel, std::move(events));
    addSubscriber(channel);
}

bool ServerSharedObject::onRequestChange(uint32_t headerVersion, const std::shared_ptr<IPropertySheet>& data,
                                         const std::shared_ptr<IChannel>& channel)
{
    // Version 0 accepts any header. Otherwise an older header is stale: with m_version 3, header 2
    // is refused and header 3 accepted.
    if (m_version != 0 && headerVersion < m_version) {
        return false;
    }
    auto values = NsKelCalvane::sharedObjectValuesOf(data);
    // A request without a values list changes nothing and is not stale.
    if (!values) {
        return true;
    }
    for (const auto& [name, value] : *values) {
        bool readable = true;
        if (!NsKelCalvane::holdsAmfValue(value, readable)) {
            // A change without a value (none, Null, Undefined or unreadable) asks for the
            // property's removal.
            removeProperty(name);
            continue;
        }
        // A refused change is answered only to its requester with the current value (or a Remove),
        // so its local copy reverts.
        if (!admitValue(name, value)) {
            sendCurrentState(*channel, name);
            continue;
        }
        auto slot = m_slots.find(name);
        // Only a new name advances m_version. The new slot is stamped with the version before the
        // increment.
        if (slot == m_slots.end()) {
            slot = m_slots.emplace(name, std::make_shared<Slot>(name, value, static_cast<int32_t>(m_version))).first;
            ++m_version;
        }
        slot->second->setValue(value);
        m_dirty = true;
        // The requester gets Success rather than a Change echo, and broadcastChange excludes it.
        sendToClient(*channel, {{kSharedObjectEvent_Success, NsKelCalvane::nameEventData(name)}});
        broadcastChange(channel.get(), *slot->second);
    }
    return true;
}

void ServerSharedObject::removeProperty(const std::string& name)
{
    // Removing a name that is absent does nothing and sends nothing.
    auto found = m_slots.find(name);
    if (found == m_slots.end()) {
        return;
    }
    // The local shared_ptr keeps the slot alive after erase so it can still be broadcast.
    auto slot = found->second;
    // Subtracted before the value is cleared, while storedBytesOf can still see its size.
    m_storedBytes -= storedBytesOf(name, slot->m_value);
    m_slots.erase(found);
    // The cleared value makes updateClient send a Remove to every subscriber.
    slot->setValue(nullptr);
    m_dirty = true;
    broadcastChange(nullptr, *slot);
}

bool ServerSharedObject::admitValue(const std::string& name, const std::shared_ptr<IByteBuffer>& value)
{
    auto slot = m_slots.find(name);
    // `current` is already part of m_storedBytes, so subtracting it cannot underflow while the sum
    // over slots matches m_storedBytes.
    const size_t current = slot == m_slots.end() ? 0 : storedBytesOf(name, slot->second->m_value);
    const size_t after = m_storedBytes - current + storedBytesOf(name, value);
    // A change that does not grow the object is always taken (a loaded file may be larger).
    if (after > kLargestObjectBytes && after > m_storedBytes) {
        SDK_LOG(NsCommon::LogError,
                "[ServerSharedObject]: Refused a change of %s in %s: the object would hold more than %zu bytes",
                NsCommon::logText(name).c_str(), NsCommon::logText(m_name).c_str(), kLargestObjectBytes);
        return false;
    }
    // The count is updated on admission, before the caller stores the value.
    m_storedBytes = after;
    return true;
}

void ServerSharedObject::sendCurrentState(IChannel& channel, const std::string& name)
{
    auto slot = m_slots.find(name);
    // An absent name gets a temporary empty slot, which updateClient turns into a Remove.
    updateClient(channel, slot != m_slots.end() ? *slot->second : Slot(name, nullptr, static_cast<int32_t>(m_version)));
}

// Handles a channel that leaves without sending Release, with the same effect as a Release event.
void ServerSharedObject::releaseClient(std::shared_ptr<IChannel> channel)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    removeSubscriber(channel.get());
    saveWhenUnused();
}

// ---- The file ----------------------------------------------------------------------------------

void ServerSharedObject::saveWhenUnused()
{
    // Saving waits until the last subscriber has left.
    if (m_subscribers.empty() && persistent()) {
        saveToFile();
    }
}

void ServerSharedObject::saveToFile()
{
    // A clean object is not rewritten, and without a folder there is no file.
    if (!m_folder || !m_dirty) {
        return;
    }
    const auto image = NsKelCalvane::writeSharedObjectImage(m_name, m_version, m_slots);
    // The whole object is written as one image under a file name derived from m_name.
    if (!m_folder->save(NsKelCalvane::PersistenceFolder::fileNameOf(m_name), image)) {
        // Stays dirty: the next save tries again.
        return;
    }
    // m_savedVersion records which version the file now holds.
    m_savedVersion = m_version;
    m_dirty = false;
}

void ServerSharedObject::loadFromFile()
{
    std::vector<unsigned char> image;
    // A missing or unreadable file leaves the object empty at version 0.
    if (!m_folder->load(NsKelCalvane::PersistenceFolder::fileNameOf(m_name), image)) {
        return;
    }
    const NsKelCalvane::BoundedBytes bytes(image.data(), static_cast<uint32_t>(image.size()));
    uint32_t version = 0;
    // The version is adopted only when the image reads successfully.
    if (NsKelCalvane::readSharedObjectImage(bytes, m_name, version, m_slots)) {
        m_version = version;
        m_savedVersion = version;
    }
    // Bytes are summed over whatever slots are present after the read, which sets up the running
    // total that admitValue and removeProperty maintain.
    for (const auto& [name, slot] : m_slots) {
        m_storedBytes += storedBytesOf(name, slot->m_value);
    }
}
