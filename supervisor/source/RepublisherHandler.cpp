/*
 * Ties one republisher process to a watch thread that waits until either the process ends or the
 * handler is destroyed. If the process ends on its own, the manager, held only weakly, is told the
 * handler's name. Stop sets m_stopping before terminating the process, so that exit is not
 * reported. The destructor sets m_watchEnd to release the wait and joins the thread.
 */
#include "supervisor/RepublisherHandler.h"

namespace NsSupervisor {

namespace {

constexpr uint32_t kStoppedExitCode = 0xFFFFFFFFu;

} // namespace

CRepublisherHandler::CRepublisherHandler(std::string name, std::string url, std::string ticket,
                                         std::weak_ptr<ICalvaneManager> manager, std::shared_ptr<IProcess> process)
    : m_name(std::move(name)), m_url(std::move(url)), m_ticket(std::move(ticket)), m_manager(std::move(manager)),
      m_process(std::move(process)), m_watchEnd(MakeSharedWinEvent(""))
{
    m_watch = std::thread([this] { WatchProcess(); });
}

CRepublisherHandler::~CRepublisherHandler()
{
    m_watchEnd->Set();
    m_watch.join();
}

void CRepublisherHandler::Stop()
{
    m_stopping.store(true);
    if (m_process) {
        m_process->Terminate(kStoppedExitCode);
    }
}

void CRepublisherHandler::WatchProcess()
{
    uint32_t index = 0;
    if (!m_process || !WaitForAny({m_process, m_watchEnd}, index) || index != 0 || m_stopping.load()) {
        return;
    }
    if (const auto manager = m_manager.lock()) {
        manager->OnRepublisherExited(std::string(m_name));
    }
}

} // namespace NsSupervisor
