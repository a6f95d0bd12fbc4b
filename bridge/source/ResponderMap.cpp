/*
 * Holds result observers by responder id, plus a map from insertion order to id so the oldest can
 * be evicted once kCapacity entries exist. Both maps change together under m_mutex. Replaced or
 * taken observers go into locals declared before the lock, so they are released after it.
 */
#include "bridge/ResponderMap.h"

namespace NsBridge {

std::optional<std::string> ResponderMap::add(std::shared_ptr<CResultObserver> observer)
{
    std::optional<std::string> dropped;
    std::shared_ptr<CResultObserver> released; // released after the lock
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string& id = observer->responderId();
    // A repeated id replaces its entry and takes a new place in age order, so nothing is evicted.
    if (auto existing = m_byId.find(id); existing != m_byId.end()) {
        m_byAge.erase(existing->second.order);
        released = std::move(existing->second.observer);
        m_byId.erase(existing);
    } else if (m_byId.size() >= kCapacity) {
        const auto oldest = m_byAge.begin();
        // The id is copied before the age entry holding it is erased, and it is returned so the
        // caller learns which id was dropped.
        dropped = oldest->second;
        m_byId.erase(oldest->second);
        m_byAge.erase(oldest);
    }
    const uint64_t order = m_nextOrder++;
    m_byAge.emplace(order, id);
    m_byId.emplace(id, Entry{order, std::move(observer)});
    return dropped;
}

bool ResponderMap::take(const CResultObserver& observer)
{
    std::shared_ptr<CResultObserver> taken;
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto entry = m_byId.find(observer.responderId());
    // Only the stored object itself is removed; a newer observer with the same id stays.
    if (entry == m_byId.end() || entry->second.observer.get() != &observer) {
        return false;
    }
    m_byAge.erase(entry->second.order);
    taken = std::move(entry->second.observer);
    m_byId.erase(entry);
    return true;
}

size_t ResponderMap::size() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_byId.size();
}

void ResponderMap::clear()
{
    std::map<std::string, Entry> released;
    std::lock_guard<std::mutex> lock(m_mutex);
    released.swap(m_byId);
    m_byAge.clear();
}

} // namespace NsBridge
