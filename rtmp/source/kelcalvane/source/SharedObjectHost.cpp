// The registry of a connection's or a server application's shared objects.

#include "ClientSharedObject.h"
#include "PersistenceFolder.h"
#include "ServerSharedObject.h"

#include "rtmp/LogText.h"
#include "rtmp/Logger.h"

#include <map>
#include <mutex>

namespace {

// Locking: m_mutex guards both maps; objects are made and dropped with it held, never used.
class SharedObjectHost final : public ISharedObjectHost, public std::enable_shared_from_this<SharedObjectHost> {
public:
    // All objects this host creates share one PersistenceFolder built from the given path.
    explicit SharedObjectHost(const std::string& persistenceFolder)
        : m_folder(std::make_shared<NsKelCalvane::PersistenceFolder>(persistenceFolder))
    {
    }

    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id) override
    {
        NsCommon::answerQuery<NsCommon::Offer<ISharedObjectHost, IID_ISharedObjectHost>>(result, id, this);
    }

    // Objects are keyed by name and persistence together, so a name may exist once as persistent
    // and once as not. A second create with the same pair returns an empty pointer and keeps the
    // first object.
    std::shared_ptr<ISharedObject> createSharedObject(std::string name, bool persistent,
                                                      std::weak_ptr<ISharedObjectSink> sink, bool serverSide) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const Key key{name, persistent};
        if (m_objects.count(key) > 0) {
            return nullptr;
        }
        std::shared_ptr<ISharedObject> object;
        if (serverSide) {
            // A persistent server object gets the folder only when the folder is enabled;
            // otherwise it is made without one. The name check applies only when the object will
            // be saved, because the name becomes a file name.
            const bool saved = persistent && m_folder->enabled();
            if (saved && !NsKelCalvane::PersistenceFolder::isSafeName(name)) {
                SDK_LOG(NsCommon::LogError,
                        "[SharedObjectHost]: Refusing the persistent shared object '%s': its name cannot name a file",
                        NsCommon::logText(name).c_str());
                return nullptr;
            }
            object = std::make_shared<ServerSharedObject>(name, persistent, std::move(sink),
                                                          saved ? m_folder : nullptr);
        } else {
            object = std::make_shared<ClientSharedObject>(name, persistent, std::move(sink));
        }
        m_objects.emplace(key, object);
        return object;
    }

    std::shared_ptr<ISharedObject> findSharedObject(std::string name, bool persistent) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = m_objects.find(Key{std::move(name), persistent});
        return found == m_objects.end() ? nullptr : found->second;
    }

    // Matches by pointer identity with a linear scan. Moving the pointer into `removed` keeps the
    // object alive past the lock's scope, so its destruction runs without m_mutex held.
    bool removeSharedObject(std::shared_ptr<ISharedObject> object) override
    {
        std::shared_ptr<ISharedObject> removed;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (auto entry = m_objects.begin(); entry != m_objects.end(); ++entry) {
                if (entry->second == object) {
                    removed = std::move(entry->second);
                    m_objects.erase(entry);
                    break;
                }
            }
        }
        // An object that ends here says goodbye to its server outside the lock.
        return removed != nullptr;
    }

    // Returns a copy of the list, so callers iterate over it without the lock.
    std::vector<std::shared_ptr<IInterface>> getSubscriptions(std::shared_ptr<IInterface> key) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = m_subscriptions.find(key);
        return found == m_subscriptions.end() ? std::vector<std::shared_ptr<IInterface>>() : found->second;
    }

    void addSubscription(std::shared_ptr<IInterface> item, std::shared_ptr<IInterface> key) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_subscriptions[key].push_back(std::move(item));
    }

    void removeSubscriptions(std::shared_ptr<IInterface> key) override
    {
        // `removed` is declared before the lock guard, so it is destroyed after the lock is
        // released, and the items' destructors run outside m_mutex.
        std::vector<std::shared_ptr<IInterface>> removed;
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = m_subscriptions.find(key);
        if (found != m_subscriptions.end()) {
            removed = std::move(found->second);
            m_subscriptions.erase(found);
        }
    }

private:
    using Key = std::pair<std::string, bool>;

    std::mutex m_mutex;
    const std::shared_ptr<const NsKelCalvane::PersistenceFolder> m_folder;
    std::map<Key, std::shared_ptr<ISharedObject>> m_objects;
    // Keys are weak pointers ordered by owner, so any shared pointer to the same object finds its
    // entry. An entry stays until removeSubscriptions is called for its key.
    std::map<std::weak_ptr<IInterface>, std::vector<std::shared_ptr<IInterface>>, std::owner_less<>> m_subscriptions;
};

} // namespace

std::shared_ptr<ISharedObjectHost> createSharedObjectHost(std::string persistenceFolder)
{
    return std::make_shared<SharedObjectHost>(persistenceFolder);
}
