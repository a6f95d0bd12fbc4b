/*
 * Guards one socket descriptor with a mutex so several threads can read, shut down and close it.
 * Shutdown keeps the descriptor open but wakes calls blocked on it. Close sets it to -1, so
 * calling it again does nothing.
 */
#include "supervisor/SocketHandler.h"

#include <sys/socket.h>
#include <unistd.h>

namespace NsSupervisor {

bool CSocketHandler::IsValid() const
{
    return Get() >= 0;
}

int CSocketHandler::Get() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_socket;
}

void CSocketHandler::Shutdown()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_socket >= 0) {
        ::shutdown(m_socket, SHUT_RDWR);
    }
}

void CSocketHandler::Close()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_socket >= 0) {
        ::close(m_socket);
        m_socket = -1;
    }
}

} // namespace NsSupervisor
