#pragma once
// Numbered events fired with a property sheet to weakly held observers, and the two
// byte-pipeline interfaces that link the layers of a connection.

#include "ByteBuffer.h"
#include "Interface.h"
#include "PropertyValue.h"

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

enum EEventId : int32_t {
    DataReady = 0,
    Connected = 1,
    ConnectFailed = 2,
    ProtocolHandshakeDone = 3,
    ChannelConnected = 4,
    ChannelConnectFailed = 6,
    NewConnection = 7,
    Disconnected = 8,
    ListenFailed = 9,
    Listening = 10,
    TransportEnded = 11,
    ChangeOutChunkSize = 1000,
    ChangeInChunkSize = 1001,
    SetWindowSize = 1002,
    SetPeerWindowSize = 1003,
    SetDefaultBandwidth = 1004,
    SetDownStreamBandwidth = 1005,
    SetPeerDownStreamBandwidth = 1006,
    SendWindowAcknowledgement = 1007,
    AbortChunkStream = 1008,
    SendAbortMessage = 1009,
    SendUserControlSetBufferLength = 2004,
    SendUserControlPingRequest = 2005,
    WindowsAckReceived = 3000,
    AckSent = 3001,
    ReceivedPingRequest = 3002,
    ReceivedPingResponse = 3003,
    PingTimeout = 3004,
    DiscardStream = 3005,
    HttpRequestForSession = 5000,
    HttpSessionCreated = 5001,
    HttpSessionClosed = 5002,
    HttpListenerSessionDone = 5003,
    AllEvents = 10000,
};

// The log name of an event id ("Undefined" for ids without one).
const char* GetEventString(EEventId id);

class IEventObserver : public IInterface {
public:
    // Called on the firing thread. `properties` may be empty.
    virtual void OnEvent(EEventId id, std::string name, std::shared_ptr<IPropertySheet> properties) = 0;
};

class IEventSource : public IInterface {
public:
    virtual void addObserver(std::weak_ptr<IEventObserver> observer, std::string name, EEventId id) = 0;
    virtual void removeObserver(std::weak_ptr<IEventObserver> observer, EEventId id) = 0;
};

// The observer table that every event source derives from. Observers are held weakly and are
// called without the table's lock held, so an observer may add or remove observers (itself
// included) and fire further events from inside OnEvent.
class EventSourceImpl : public IEventSource {
public:
    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id) override;
    void addObserver(std::weak_ptr<IEventObserver> observer, std::string name, EEventId id) override;
    void removeObserver(std::weak_ptr<IEventObserver> observer, EEventId id) override;

    // Calls the observers of `id` in the order they were added, then those of AllEvents.
    void fireEvent(EEventId id, std::shared_ptr<IPropertySheet> properties);

private:
    struct Entry {
        std::weak_ptr<IEventObserver> observer;
        std::string name;
        bool removed = false;
    };
    using EntryList = std::list<Entry>;

    void notify(EntryList& list, EEventId id, const std::shared_ptr<IPropertySheet>& properties);
    void pruneLocked(EntryList& list);

    std::mutex m_tableMutex;              // guards the table and the entries' fields
    std::map<int32_t, EntryList> m_table; // std::list keeps entries in place while walked
    int m_activeWalks = 0;                // removed entries stay in the lists while a walk runs
};

// Registers `observer` with `source` when both offer their event interfaces; otherwise nothing.
template <class Source, class Observer>
void subscribeEvent(const std::shared_ptr<Source>& source, const std::shared_ptr<Observer>& observer,
                    const std::string& name, EEventId id)
{
    auto asObserver = NsCommon::queryAs<IEventObserver>(NsCommon::asRoot<IEventObserver>(observer), IID_IEventObserver);
    auto asSource = NsCommon::queryAs<IEventSource>(NsCommon::asRoot<IEventSource>(source), IID_IEventSource);
    if (asObserver && asSource) {
        asSource->addObserver(asObserver, name, id);
    }
}

// Removes one registration of `observer` for `id`; a missing interface is an assertion failure.
template <class Source, class Observer>
void unsubscribeEvent(const std::shared_ptr<Source>& source, const std::shared_ptr<Observer>& observer, EEventId id)
{
    auto asObserver = NsCommon::queryAs<IEventObserver>(NsCommon::asRoot<IEventObserver>(observer), IID_IEventObserver);
    auto asSource = NsCommon::queryAs<IEventSource>(NsCommon::asRoot<IEventSource>(source), IID_IEventSource);
    if (!asObserver) {
        SDK_ASSERT_FAILED();
    }
    if (!asSource) {
        SDK_ASSERT_FAILED();
    }
    if (asObserver && asSource) {
        asSource->removeObserver(asObserver, id);
    }
}

class IBytesSink : public IInterface {
public:
    // Hands received bytes to the layer, which takes the buffer over.
    virtual void push(std::shared_ptr<IByteBuffer> bytes) = 0;
};

class IBytesPump : public IInterface {
public:
    // The next bytes the layer has ready to send; empty when nothing is ready.
    virtual std::shared_ptr<IByteBuffer> fetch() = 0;
    // After an empty fetch: in how many milliseconds the layer will have bytes again that no
    // DataReady announces (a write throttle waiting for its budget); 0 when DataReady tells.
    virtual unsigned fetchAgainAfter() { return 0; }
};
