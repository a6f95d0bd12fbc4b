#pragma once
// What the manager's helpers may call back on it without knowing the whole manager.

#include <string>

namespace NsSupervisor {

class ICalvaneManager {
public:
    virtual ~ICalvaneManager() = default;
    // A republisher named `name` ended by itself; true when the manager acted on it.
    virtual bool OnRepublisherExited(const std::string& name) = 0;
};

} // namespace NsSupervisor
