#pragma once
// Remote shared objects: the object, its client-side and server-side views, the receiver of its
// changes and the host that keeps objects by name.

#include "ByteBuffer.h"
#include "Channel.h"
#include "CommandRecords.h"
#include "Interface.h"
#include "SharedObjectSlot.h"

#include <memory>
#include <string>
#include <vector>

// One change as the older sink style (API version 0) receives it; valid for the call only.
struct SyncRecord {
    const char* code;
    const char* name;
    const void* value; // one AMF0 value with its marker, null when absent
    uint32_t length;
};

using TSyncList = std::vector<std::shared_ptr<SyncInfo>>;

// What the user of a client shared object implements. Called on the connection's reading
// thread, never while the object's lock is held.
class ISharedObjectSink : public IInterface {
public:
    virtual void onStatus(const char* code, const char* level, const char* description, const char* details) = 0;
    // A broadcast call; `data` (AMF0 arguments, may be null) is a malloc block the sink frees.
    virtual void onData(const char* method, char* data, unsigned length) = 0;
    // API version 0: one call per change.
    virtual void onSync(const SyncRecord* record) = 0;
    // API version 1: the changes of one message.
    virtual void onSync(std::shared_ptr<TSyncList> changes) = 0;
};

class ISharedObject : public IInterface {
public:
    // Client: sends Use; false without a live channel or when the connection refuses the message
    // (too much waits unsent), and the object then stays unconnected.
    virtual bool connect() = 0;
    // Copies the value's bytes (one AMF0 value) into `buffer`: their count, or 0 when the
    // property is missing or has no value or `buffer` is too small.
    virtual unsigned getProperty(const char* name, void* buffer, unsigned length) = 0;
    virtual std::shared_ptr<IByteBuffer> getProperty(const std::string& name) = 0;
    // `data` (copied) and `value` hold one AMF0 value with its marker. Client: false when the
    // change could not be sent to the server (too much waits unsent); the property then keeps
    // its value. Before connect a change is only local.
    virtual bool setProperty(const char* name, const void* data, unsigned length) = 0;
    virtual bool setProperty(const std::string& name, std::shared_ptr<IByteBuffer> value) = 0;
    // Client: broadcasts a call of `method` with AMF0 `arguments` (copied, may be null); false
    // when not connected or the call could not be sent.
    virtual bool send(const char* method, const void* arguments, unsigned length) = 0;
    // Client: sends Release.
    virtual void close() = 0;
    // Client: sends Release and forgets the properties.
    virtual void closeAndClear() = 0;
    virtual void setSink(std::weak_ptr<ISharedObjectSink> sink) = 0;
    virtual unsigned getPropertyCount() = 0;
    // The name of the index-th property in name order; empty past the end.
    virtual std::string getPropertyName(unsigned index) = 0;
};

// Answered for IID_IClientSideSharedObject.
class IClientSideSharedObject : public ISharedObject {
public:
    // Applies the server's events of one shared-object message.
    virtual void onServerEvents(std::shared_ptr<ContainerCommand> container) = 0;
    // The channel the object sends through, held weakly.
    virtual void setChannel(std::shared_ptr<IChannel> channel) = 0;
};

// Answered for IID_IServerSideSharedObject.
class IServerSideSharedObject : public ISharedObject {
public:
    // Applies one client's shared-object message; `channel` is that client's connection.
    virtual void processSlotEvents(std::shared_ptr<ContainerCommand> container, std::shared_ptr<IChannel> channel) = 0;
    // The client has gone: it no longer hears of changes.
    virtual void releaseClient(std::shared_ptr<IChannel> channel) = 0;
};

class ISharedObjectHost : public IInterface {
public:
    // A new object, or empty when the host already holds one of that name and persistence (or,
    // for a persistent server object, when the name cannot name a file).
    virtual std::shared_ptr<ISharedObject> createSharedObject(std::string name, bool persistent,
                                                              std::weak_ptr<ISharedObjectSink> sink,
                                                              bool serverSide) = 0;
    virtual std::shared_ptr<ISharedObject> findSharedObject(std::string name, bool persistent) = 0;
    // True when the host held that very object and has dropped it.
    virtual bool removeSharedObject(std::shared_ptr<ISharedObject> object) = 0;
    // Lists that a program keeps with the host, keyed by an object's identity.
    virtual std::vector<std::shared_ptr<IInterface>> getSubscriptions(std::shared_ptr<IInterface> key) = 0;
    virtual void addSubscription(std::shared_ptr<IInterface> item, std::shared_ptr<IInterface> key) = 0;
    virtual void removeSubscriptions(std::shared_ptr<IInterface> key) = 0;
};

// A host for one connection or one server application. `persistenceFolder` is the absolute
// folder of persistent server objects' ".fso" files; empty (a client connection's host), or a
// relative path, keeps server objects in memory only. Throws "Out of Memory".
std::shared_ptr<ISharedObjectHost> createSharedObjectHost(std::string persistenceFolder);
