#pragma once
// Remote shared objects as a connection holds them: the object, its client-side view, the
// receiver of its changes and the host that keeps a connection's objects by name.

#include "Channel.h"
#include "CommandRecords.h"
#include "Interface.h"

#include <memory>
#include <string>

class ISharedObjectSink : public IInterface {
};

class ISharedObject : public IInterface {
public:
    virtual void setSink(std::weak_ptr<ISharedObjectSink> sink) = 0;
};

// Answered for IID_IClientSideSharedObject.
class IClientSideSharedObject : public ISharedObject {
public:
    // Applies the server's events of one shared-object message.
    virtual void onServerEvents(std::shared_ptr<ContainerCommand> container) = 0;
    // The channel the object sends through, held weakly.
    virtual void setChannel(std::shared_ptr<IChannel> channel) = 0;
};

class ISharedObjectHost : public IInterface {
public:
    // A new object, or empty when the host already holds one of that name and persistence.
    virtual std::shared_ptr<ISharedObject> createSharedObject(std::string name, bool persistent,
                                                              std::weak_ptr<ISharedObjectSink> sink,
                                                              bool serverSide) = 0;
    virtual std::shared_ptr<ISharedObject> findSharedObject(std::string name, bool persistent) = 0;
    // True when the host held that very object and has dropped it.
    virtual bool removeSharedObject(std::shared_ptr<ISharedObject> object) = 0;
};

// A host whose persistence files live under `url` (empty for a client connection's host).
// Empty when no host can be made.
std::shared_ptr<ISharedObjectHost> createSharedObjectHost(std::string url);
