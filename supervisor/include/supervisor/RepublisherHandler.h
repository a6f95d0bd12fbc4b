#pragma once
// The watcher of one republishing process: when the process ends by itself it tells the
// manager, by the name it was given. Stop ends the process without a report. Nothing in the
// supervisor starts republishers yet; the watcher is ready for the one that will.

#include "supervisor/CalvaneManagerInterface.h"

#include "platform/WinEvent.h"
#include "platform/Waitable.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace NsSupervisor {

class IRepublisherHandler {
public:
    virtual ~IRepublisherHandler() = default;
    // Ends the process (exit code -1); its end is then not reported.
    virtual void Stop() = 0;
};

class CRepublisherHandler : public IRepublisherHandler {
public:
    // Watches `process` from a thread of its own; `name` is what the manager hears.
    CRepublisherHandler(std::string name, std::string url, std::string ticket, std::weak_ptr<ICalvaneManager> manager,
                        std::shared_ptr<IProcess> process);
    // Ends the watch (not the process) and joins the thread.
    ~CRepublisherHandler() override;
    CRepublisherHandler(const CRepublisherHandler&) = delete;
    CRepublisherHandler& operator=(const CRepublisherHandler&) = delete;

    void Stop() override;

private:
    void WatchProcess();

    const std::string m_name;
    const std::string m_url;
    const std::string m_ticket;
    std::weak_ptr<ICalvaneManager> m_manager;
    std::atomic<bool> m_stopping{false};
    std::shared_ptr<IProcess> m_process;
    std::shared_ptr<CWinEvent> m_watchEnd; // set by the destructor
    std::thread m_watch;
};

} // namespace NsSupervisor
