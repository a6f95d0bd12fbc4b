#pragma once
// The authoritative copy of one remote shared object on a server: its properties and versions,
// the client channels that use it, and for a persistent object its file.
//
// Locking: m_mutex (SharedObjectCommon) guards every field; it is held while messages are queued and while the file
// is written. The sink is kept, never called.

#include "PersistenceFolder.h"
#include "SharedObjectCommon.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

class ServerSharedObject final : public SharedObjectCommon<IServerSideSharedObject>,
                                 public std::enable_shared_from_this<ServerSharedObject> {
public:
    // `folder` is empty for a transient object or when persistence is off; a persistent object
    // loads its file here when there is one.
    ServerSharedObject(std::string name, bool persistent, std::weak_ptr<ISharedObjectSink> sink,
                       std::shared_ptr<const NsKelCalvane::PersistenceFolder> folder);

    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id) override;

    bool connect() override;
    using SharedObjectCommon::getProperty;
    using SharedObjectCommon::setProperty;
    bool setProperty(const std::string& name, std::shared_ptr<IByteBuffer> value) override;
    bool send(const char*, const void*, unsigned) override { return false; }
    void close() override {}
    void closeAndClear() override {}
    void setSink(std::weak_ptr<ISharedObjectSink>) override {}
    unsigned getPropertyCount() override { return 0; }
    std::string getPropertyName(unsigned) override { return {}; }

    void processSlotEvents(std::shared_ptr<ContainerCommand> container, std::shared_ptr<IChannel> channel) override;
    void releaseClient(std::shared_ptr<IChannel> channel) override;

private:
    using TEvents = std::vector<ContainerCommand::TEvent>;

    void sendToClient(IChannel& channel, TEvents events);
    // The slot's value as a Change, or a Remove when it has none.
    void updateClient(IChannel& channel, const Slot& slot);
    void broadcastChange(const IChannel* excluded, const Slot& slot);
    void broadcastMessage(const std::string& method, const std::shared_ptr<IByteBuffer>& arguments);
    bool isSubscriber(const IChannel* channel) const;
    void addSubscriber(const std::shared_ptr<IChannel>& channel);
    void removeSubscriber(const IChannel* channel);

    void onUse(const std::shared_ptr<IChannel>& channel);
    // False when the request is stale: it and the rest of its message are dropped.
    bool onRequestChange(uint32_t headerVersion, const std::shared_ptr<IPropertySheet>& data,
                         const std::shared_ptr<IChannel>& channel);
    void removeProperty(const std::string& name);
    // Counts `value` stored under `name` into the object's size; false (logged, nothing
    // counted) when that would grow the object past its quota.
    bool admitValue(const std::string& name, const std::shared_ptr<IByteBuffer>& value);
    // The property's current value, or its absence, for a client whose change was refused.
    void sendCurrentState(IChannel& channel, const std::string& name);
    void saveWhenUnused();
    void saveToFile();
    void loadFromFile();

    std::vector<std::weak_ptr<IChannel>> m_subscribers;
    std::weak_ptr<ISharedObjectSink> m_sink;
    const std::shared_ptr<const NsKelCalvane::PersistenceFolder> m_folder;
    uint32_t m_version = 0;
    uint32_t m_savedVersion = 0;
    bool m_dirty = false; // a change not yet in the file
    // Name and value bytes of every property, each with a share for its framing: bounded so
    // that the Use answer and the file stay within what a message and a load accept.
    size_t m_storedBytes = 0;
};
