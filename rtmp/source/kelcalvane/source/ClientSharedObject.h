#pragma once
// The client side of one remote shared object: the local copy of its properties, the requests
// sent to the server and the handling of the server's events.
//
// Locking: m_mutex (SharedObjectCommon) guards every field. Messages are queued with it held (queuing never calls
// back); the sink is called only after it is released.

#include "SharedObjectCommon.h"

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class ClientSharedObject final : public SharedObjectCommon<IClientSideSharedObject>,
                                 public std::enable_shared_from_this<ClientSharedObject> {
public:
    ClientSharedObject(std::string name, bool persistent, std::weak_ptr<ISharedObjectSink> sink);
    ~ClientSharedObject() override;

    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id) override;

    bool connect() override;
    using SharedObjectCommon::getProperty;
    using SharedObjectCommon::setProperty;
    bool setProperty(const std::string& name, std::shared_ptr<IByteBuffer> value) override;
    bool send(const char* method, const void* arguments, unsigned length) override;
    void close() override;
    void closeAndClear() override;
    void setSink(std::weak_ptr<ISharedObjectSink> sink) override;
    unsigned getPropertyCount() override;
    std::string getPropertyName(unsigned index) override;

    void onServerEvents(std::shared_ptr<ContainerCommand> container) override;
    void setChannel(std::shared_ptr<IChannel> channel) override;

private:
    // What one received message has for the sink, gathered under the lock.
    struct FreeBlock {
        void operator()(char* block) const { std::free(block); }
    };
    struct BroadcastCall {
        std::string method;
        std::unique_ptr<char, FreeBlock> arguments; // malloc block, null without arguments
        unsigned length;
    };
    struct Notifications {
        std::vector<BroadcastCall> calls;
        std::string statusCode;
        std::string statusLevel;
        std::shared_ptr<TSyncList> changes = std::make_shared<TSyncList>();
        bool report = false;
    };

    // Queues one message with `events`; false without a live channel or when the channel refused
    // it (too much waits unsent). Lock held.
    [[nodiscard]] bool sendEvents(uint32_t version, std::vector<ContainerCommand::TEvent> events);
    // Sends the slot's value (or its removal) unless a change of it is outstanding or the object
    // is not connected. False when the request could not be sent: the slot is then not
    // outstanding, so a later change is sent. Lock held.
    [[nodiscard]] bool updateServer(Slot& slot);
    void closeLocked();
    void applyEvent(int type, const std::shared_ptr<IPropertySheet>& data, Notifications& out);
    void applyChange(const std::shared_ptr<IPropertySheet>& data, Notifications& out);
    void deliver(Notifications& notifications);

    std::weak_ptr<IChannel> m_channel;
    std::weak_ptr<ISharedObjectSink> m_sink;
    bool m_awaitingUseSuccess = true;
    uint32_t m_version = 0;
    bool m_connected = false;
};
