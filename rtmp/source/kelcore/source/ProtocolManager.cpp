/*
 * Keeps a process-wide table from protocol id to component factory, and builds a protocol's
 * identifier, messages and full protocol stacks from it. Registration calls the factory once for
 * the identifier and stores both. Later lookups copy the entry out under a shared lock, so
 * creation runs with no registry lock held. Looking up an unregistered id asserts and returns
 * null.
 */
#include "rtmp/ProtocolManager.h"

#include "ProtocolStackImpl.h"

#include "rtmp/Logger.h"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace {

struct ProtocolEntry {
    ProtocolComponentFactory factory = nullptr;
    std::shared_ptr<IProtocolIdentifier> identifier;
};

// The registry: written rarely, read by every connection; a reader-writer lock lets
// connections on several threads look protocols up at once.
class ProtocolRegistry {
public:
    static ProtocolRegistry& instance()
    {
        // A function-local static, so initialization happens exactly once even when the first
        // calls race on several threads.
        static ProtocolRegistry registry;
        return registry;
    }

    void store(EProtocolId id, const ProtocolEntry& entry)
    {
        std::unique_lock<std::shared_mutex> lock(m_mutex);
        // Registering an id again replaces both its factory and its identifier.
        m_entries[id] = entry;
    }

    bool find(EProtocolId id, ProtocolEntry& entry)
    {
        std::shared_lock<std::shared_mutex> lock(m_mutex);
        auto found = m_entries.find(id);
        if (found == m_entries.end()) {
            return false;
        }
        entry = found->second;
        return true;
    }

    std::shared_ptr<std::list<EProtocolId>> ids()
    {
        // The list is allocated before the lock is taken, and ids come out in ascending order
        // because the map is sorted.
        auto list = std::make_shared<std::list<EProtocolId>>();
        std::shared_lock<std::shared_mutex> lock(m_mutex);
        for (const auto& [id, entry] : m_entries) {
            list->push_back(id);
        }
        return list;
    }

private:
    std::shared_mutex m_mutex;
    std::map<EProtocolId, ProtocolEntry> m_entries;
};

bool findRegistered(EProtocolId id, ProtocolEntry& entry)
{
    if (ProtocolRegistry::instance().find(id, entry)) {
        return true;
    }
    SDK_ASSERT_FAILED();
    SDK_LOG(NsCommon::LogAssert, "[Protocol Manager]: Protocol not supported");
    return false;
}

} // namespace

void ProtocolManager::RegisterProtocol(EProtocolId id, ProtocolComponentFactory factory)
{
    ProtocolEntry entry;
    entry.factory = factory;
    // A null factory is still stored, with a null identifier, and the create methods then return
    // null for that id.
    if (factory != nullptr) {
        entry.identifier = std::dynamic_pointer_cast<IProtocolIdentifier>(factory(ComponentIdentifier, nullptr));
    }
    ProtocolRegistry::instance().store(id, entry);
}

std::shared_ptr<std::list<EProtocolId>> ProtocolManager::GetSupportedProtocols()
{
    return ProtocolRegistry::instance().ids();
}

std::shared_ptr<IProtocolIdentifier> ProtocolManager::GetProtocolIdentifier(EProtocolId id)
{
    ProtocolEntry entry;
    return findRegistered(id, entry) ? entry.identifier : nullptr;
}

std::shared_ptr<IMessage> ProtocolManager::CreateProtocolMessage(EProtocolId id, std::shared_ptr<IPropertySheet> properties)
{
    ProtocolEntry entry;
    if (!findRegistered(id, entry) || entry.factory == nullptr) {
        return nullptr;
    }
    return std::dynamic_pointer_cast<IMessage>(entry.factory(ComponentMessage, std::move(properties)));
}

std::shared_ptr<IProtocolStack> ProtocolManager::CreateProtocolStack(EProtocolId id, bool isServer)
{
    ProtocolEntry entry;
    if (!findRegistered(id, entry) || entry.factory == nullptr) {
        return nullptr;
    }
    // Building the stack calls the factory once per layer; entry is a local copy, so the registry
    // is not locked meanwhile.
    return makeProtocolStack(entry.factory, id, isServer);
}
