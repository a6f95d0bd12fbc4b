#pragma once
// The browser's calls still waiting for their results, by responder id, at most kCapacity of
// them: a server that never answers cannot make the map grow. Safe from any thread.

#include "bridge/ResultObserver.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace NsBridge {

class ResponderMap {
public:
    static constexpr size_t kCapacity = 1024;

    // Stores `observer` under its responder id, replacing (and releasing) an entry of the same
    // id. When the map is full the oldest entry goes; its id is returned.
    std::optional<std::string> add(std::shared_ptr<CResultObserver> observer);

    // Erases the entry of `observer`'s id when it still holds that very observer; true then.
    bool take(const CResultObserver& observer);

    size_t size() const;
    void clear();

private:
    struct Entry {
        uint64_t order;
        std::shared_ptr<CResultObserver> observer;
    };

    mutable std::mutex m_mutex;
    uint64_t m_nextOrder = 0;
    std::map<std::string, Entry> m_byId;
    std::map<uint64_t, std::string> m_byAge;
};

} // namespace NsBridge
