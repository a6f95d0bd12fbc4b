/*
 * The client side of a remote shared object. It keeps local property slots in step with the server
 * by sending Use, Release, RequestChange, RequestRemove and SendMsg events on a weakly held
 * channel, and it applies the server's event containers. Every method takes m_mutex. Server events
 * are applied under the lock into a Notifications record, which goes to the sink only after the
 * lock is released. A slot's flags mark a request sent and awaiting Success (kChangeOutstanding)
 * or a value the server has confirmed (kInStep).
 */
#include "ClientSharedObject.h"

#include "SharedObjectSending.h"
#include "SharedObjectValues.h"

#include "BoundedBytes.h"

#include "rtmp/Exception.h"
#include "rtmp/Logger.h"
#include "rtmp/MessageHelpers.h"

#include <cstring>

using NsKelCalvane::TSharedObjectValues;

namespace {

// These are flag values in Slot::m_flags. applyChange sets the flags to exactly kInStep, which
// also clears the outstanding bit.
constexpr uint32_t kInStep = 4;
constexpr uint32_t kChangeOutstanding = 1;

bool sameBytes(const std::shared_ptr<IByteBuffer>& a, const std::shared_ptr<IByteBuffer>& b)
{
    // A null buffer is never equal to anything, not even to another null buffer.
    return a && b && a->equals(b);
}

// The one entry an event of that kind must hold: null (with a report) when the map is missing
// or empty; the first entry, with a report, when it holds more than one.
const TSharedObjectValues::value_type* singleEntry(const std::shared_ptr<TSharedObjectValues>& values,
                                                   const char* moreThanOneText)
{
    if (!values) {
        SDK_ASSERT_FAILED();
        return nullptr;
    }
    if (values->size() != 1) {
        SDK_ASSERT_FAILED();
        if (values->size() > 1) {
            SDK_LOG(NsCommon::LogTrace, "%s", moreThanOneText);
        }
    }
    return values->empty() ? nullptr : &*values->begin();
}

} // namespace

ClientSharedObject::ClientSharedObject(std::string name, bool persistent, std::weak_ptr<ISharedObjectSink> sink)
    : SharedObjectCommon(std::move(name), persistent), m_sink(std::move(sink))
{
}

ClientSharedObject::~ClientSharedObject()
{
    // The destructor sends Release while the channel still lives, and catches exceptions so that
    // none leaves the destructor.
    try {
        std::lock_guard<std::mutex> lock(m_mutex);
        closeLocked();
    } catch (...) {
        SDK_LOG(NsCommon::LogError, "[ClientSharedObject]: Exception encountered while releasing the shared object");
    }
}

void ClientSharedObject::queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id)
{
    NsCommon::answerQuery<NsCommon::Offer<IClientSideSharedObject, IID_IClientSideSharedObject>>(result, id, this);
}

bool ClientSharedObject::sendEvents(uint32_t version, std::vector<ContainerCommand::TEvent> events)
{
    // A channel that has gone away counts as a refused send.
    auto channel = m_channel.lock();
    return channel &&
           NsKelCalvane::sendSharedObjectMessage(*m_interpreter, *channel, m_name, version, m_flags, std::move(events));
}

bool ClientSharedObject::connect()
{
    try {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Without a channel, nothing is sent and the connected state stays unchanged.
        if (m_channel.expired()) {
            return false;
        }
        // Not connected when the connection refuses the Use (too much waits unsent): the server
        // would not know of this client. A refused repeat leaves a connected object connected.
        const bool sent = sendEvents(0, {{kSharedObjectEvent_Use, nullptr}});
        m_connected = m_connected || sent;
        return sent;
    } catch (const Exception& e) {
        SDK_LOG(NsCommon::LogError, "[ClientSharedObject]: Exception encountered in connect() %d", e.getCode());
        return false;
    }
}

void ClientSharedObject::close()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    closeLocked();
}

void ClientSharedObject::closeLocked()
{
    if (m_channel.expired()) {
        return;
    }
    m_connected = false;
    // Closed here whether the Release goes out or the connection refuses it.
    static_cast<void>(sendEvents(0, {{kSharedObjectEvent_Release, nullptr}}));
}

void ClientSharedObject::closeAndClear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    closeLocked();
    // The slots are dropped after the Release has been tried.
    m_slots.clear();
}

void ClientSharedObject::setSink(std::weak_ptr<ISharedObjectSink> sink)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sink = std::move(sink);
}

void ClientSharedObject::setChannel(std::shared_ptr<IChannel> channel)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_channel = channel;
}

// ---- Properties ------------------------------------------------------------------------------

bool ClientSharedObject::setProperty(const std::string& name, std::shared_ptr<IByteBuffer> value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_slots.find(name);
    // An identical value needs no request and counts as success.
    if (found != m_slots.end() && sameBytes(found->second->m_value, value)) {
        return true;
    }
    const bool created = found == m_slots.end();
    if (created) {
        // A new slot starts at the version last received from the server.
        found = m_slots.emplace(name, std::make_shared<Slot>(name, value, static_cast<int32_t>(m_version))).first;
    }
    // The old slot is kept by value so that the change can be undone if the request is refused.
    const Slot before = *found->second;
    found->second->setValue(std::move(value));
    // updateServer also reports success when it sends nothing: when not connected, with no
    // channel, with a change already outstanding, or with an unreadable value. The change then
    // stays only local.
    if (updateServer(*found->second)) {
        return true;
    }
    // The request could not be sent: the change is not made, so that the server's copy and this
    // one stay alike and the same change can be tried again.
    if (created) {
        m_slots.erase(found);
    } else {
        *found->second = before;
    }
    return false;
}

bool ClientSharedObject::updateServer(Slot& slot)
{
    // While a request is outstanding, no further request for that slot is sent.
    if (!m_connected || m_channel.expired() || (slot.m_flags & kChangeOutstanding) != 0) {
        return true;
    }
    bool readable = true;
    const bool present = NsKelCalvane::holdsAmfValue(slot.m_value, readable);
    if (!readable) {
        SDK_LOG(NsCommon::LogError, "[ClientSharedObject]: Encountered amf deserialization error in UpdateServer");
        return true;
    }
    // An absent value (for example, a null buffer) is sent as a RequestRemove with no value.
    const int type = present ? kSharedObjectEvent_RequestChange : kSharedObjectEvent_RequestRemove;
    try {
        if (sendEvents(static_cast<uint32_t>(slot.m_version),
                       {{type, NsKelCalvane::valuesEventData(slot.m_name, present ? slot.m_value : nullptr)}})) {
            // Outstanding only once the request is on its way.
            slot.m_flags |= kChangeOutstanding;
            return true;
        }
    } catch (const Exception& e) {
        SDK_LOG(NsCommon::LogError, "[ClientSharedObject]: Exception encountered in UpdateServer %d", e.getCode());
    }
    return false;
}

bool ClientSharedObject::send(const char* method, const void* arguments, unsigned length)
{
    try {
        // The arguments are copied before the lock is taken, and a failed copy is caught below as
        // false.
        auto copy = NsKelCalvane::copyOfBytes(arguments, length);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_connected) {
            return false;
        }
        // A null method name is sent as an empty name.
        return sendEvents(0, {{kSharedObjectEvent_SendMsg, NsKelCalvane::valuesEventData(method ? method : "", copy)}});
    } catch (...) {
        return false;
    }
}

unsigned ClientSharedObject::getPropertyCount()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<unsigned>(m_slots.size());
}

std::string ClientSharedObject::getPropertyName(unsigned index)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (index >= m_slots.size()) {
        return {};
    }
    // The index follows the map's order, and reaching it walks index steps.
    return std::next(m_slots.begin(), index)->first;
}

// ---- The server's events -----------------------------------------------------------------------

void ClientSharedObject::onServerEvents(std::shared_ptr<ContainerCommand> container)
{
    if (!container) {
        return;
    }
    Notifications notifications;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The version is taken before the events are applied, so UseSuccess compares slot versions
        // against this new version.
        m_version = static_cast<uint32_t>(container->m_version);
        for (const auto& [type, data] : container->m_events) {
            // Until UseSuccess arrives, every other event in the container is skipped.
            if (m_awaitingUseSuccess && type != kSharedObjectEvent_UseSuccess) {
                continue;
            }
            applyEvent(type, data, notifications);
        }
    }
    deliver(notifications);
}

void ClientSharedObject::applyEvent(int type, const std::shared_ptr<IPropertySheet>& data, Notifications& out)
{
    switch (type) {
    case kSharedObjectEvent_Use:
    // Use and Release are events the client sends, so receiving them breaks the expectation.
    case kSharedObjectEvent_Release: SDK_ASSERT_FAILED(); break;
    case kSharedObjectEvent_Change: applyChange(data, out); break;
    case kSharedObjectEvent_Success: {
        const std::string name =
            hasProperty(data, PropSharedObjectEventName) ? getPropertyValue<std::string>(data, PropSharedObjectEventName)
                                                         : std::string();
        auto slot = m_slots.find(name);
        if (slot == m_slots.end()) {
            SDK_ASSERT_FAILED();
            break;
        }
        // Success is reported only for an outstanding request. A slot whose value is empty was a
        // removal, so it is erased once confirmed.
        if ((slot->second->m_flags & kChangeOutstanding) != 0) {
            out.changes->push_back(std::make_shared<SyncInfo>("success", name, nullptr));
            slot->second->m_flags &= ~kChangeOutstanding;
            if (!slot->second->m_value) {
                m_slots.erase(slot);
            }
        }
        break;
    }
    case kSharedObjectEvent_SendMsg: {
        if (!data) {
            break;
        }
        const auto* entry = singleEntry(NsKelCalvane::sharedObjectValuesOf(data),
                                        "[ClientSharedObject]: Got more than one send message event per slot. "
                                        "Processing the first one and Ignoring the rest");
        if (!entry) {
            break;
        }
        // The arguments go into a MemoryManager block owned by FreeBlock, which frees it unless
        // deliver hands it to the sink.
        const unsigned length = entry->second ? entry->second->getSize() : 0;
        std::unique_ptr<char, FreeBlock> arguments;
        if (length > 0) {
            arguments.reset(static_cast<char*>(MemoryManager::New(length)));
            entry->second->read(arguments.get(), length);
        }
        out.calls.push_back({entry->first, std::move(arguments), length});
        break;
    }
    case kSharedObjectEvent_Status:
        if (data) {
            out.statusCode = hasProperty(data, PropSharedObjectEventName)
                                 ? getPropertyValue<std::string>(data, PropSharedObjectEventName)
                                 : std::string();
            out.statusLevel = hasProperty(data, PropSharedObjectEventLevel)
                                  ? getPropertyValue<std::string>(data, PropSharedObjectEventLevel)
                                  : std::string();
        }
        break;
    case kSharedObjectEvent_Clear:
        // Clear drops every slot, outstanding ones included, and reports one "clear".
        m_slots.clear();
        out.changes->push_back(std::make_shared<SyncInfo>("clear", "", nullptr));
        break;
    case kSharedObjectEvent_Remove: {
        if (!data) {
            break;
        }
        const auto* entry = singleEntry(NsKelCalvane::sharedObjectValuesOf(data),
                                        "[ClientSharedObject]: Got more than one remove event per slot. Processing "
                                        "the first one and Ignoring the rest");
        // A removal is reported only when the slot existed here.
        if (entry && m_slots.erase(entry->first) > 0) {
            out.changes->push_back(std::make_shared<SyncInfo>("delete", entry->first, nullptr));
        }
        break;
    }
    case kSharedObjectEvent_UseSuccess:
        m_awaitingUseSuccess = false;
        // report makes deliver call onSync even when no change was collected.
        out.report = true;
        if (persistent()) {
            // Properties changed here while the server did not know them go up now. One that the
            // connection refuses stays local and not outstanding: it goes up with its next change.
            for (auto& [name, slot] : m_slots) {
                // Only slots whose version exceeds the one just received are sent. A refused send
                // is ignored here.
                if (static_cast<uint32_t>(slot->m_version) > m_version) {
                    static_cast<void>(updateServer(*slot));
                }
            }
        }
        break;
    default: break;
    }
}

void ClientSharedObject::applyChange(const std::shared_ptr<IPropertySheet>& data, Notifications& out)
{
    auto values = NsKelCalvane::sharedObjectValuesOf(data);
    if (!values) {
        return;
    }
    for (const auto& [name, value] : *values) {
        auto slot = m_slots.find(name);
        // An echo of the value already held makes the slot in step without any notification.
        if (slot != m_slots.end() && sameBytes(slot->second->m_value, value)) {
            slot->second->m_flags = kInStep;
            continue;
        }
        if (slot == m_slots.end()) {
            slot = m_slots.emplace(name, std::make_shared<Slot>(name, value, static_cast<int32_t>(m_version))).first;
        }
        slot->second->setValue(value);
        // "change" is reported only when the slot's flags were exactly kInStep. Any other flags,
        // such as 1 for an outstanding request, report "reject", and the server's value replaces
        // the local one.
        const bool inStep = slot->second->m_flags == kInStep;
        slot->second->m_flags = kInStep;
        out.changes->push_back(std::make_shared<SyncInfo>(inStep ? "change" : "reject", name, value));
    }
}

void ClientSharedObject::deliver(Notifications& notifications)
{
    std::shared_ptr<ISharedObjectSink> sink;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The sink is read under the lock because setSink may replace it from another thread.
        sink = m_sink.lock();
    }
    if (!sink) {
        return;
    }
    for (auto& call : notifications.calls) {
        // The sink takes the block.
        sink->onData(call.method.c_str(), call.arguments.release(), call.length);
    }
    if (!notifications.statusCode.empty()) {
        sink->onStatus(notifications.statusCode.c_str(), notifications.statusLevel.c_str(), "", "");
    }
    // With no UseSuccess and no changes, onSync is not called.
    if (!notifications.report && notifications.changes->empty()) {
        return;
    }
    switch (getApiVersion()) {
    // Version 1 passes the whole list at once.
    case kApiVersion1: sink->onSync(notifications.changes); break;
    // Version 0 makes one onSync per change. The value bytes are viewed in place or copied once,
    // and they stay valid only during the call. A null or empty value gives a null pointer and
    // size 0.
    case kApiVersion0:
        for (const auto& change : *notifications.changes) {
            if (change->m_value && change->m_value->getSize() > 0) {
                NsKelCalvane::BufferBytes bytes(change->m_value);
                const SyncRecord record{change->m_code.c_str(), change->m_name.c_str(), bytes.bytes().data(),
                                        bytes.bytes().size()};
                sink->onSync(&record);
            } else {
                const SyncRecord record{change->m_code.c_str(), change->m_name.c_str(), nullptr, 0};
                sink->onSync(&record);
            }
        }
        break;
    default: break;
    }
}
