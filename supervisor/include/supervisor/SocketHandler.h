#pragma once
// One socket of the supervisor (a browser connection or the listener), held by shared
// pointer; the last owner closes it.

#include <memory>
#include <mutex>

namespace NsSupervisor {

class CSocketHandler {
public:
    explicit CSocketHandler(int socket) : m_socket(socket) {}
    CSocketHandler(const CSocketHandler&) = delete;
    CSocketHandler& operator=(const CSocketHandler&) = delete;
    ~CSocketHandler() { Close(); }

    bool IsValid() const;
    int Get() const;
    // Ends the connection for every copy of the descriptor (a copy handed to a worker too) and
    // wakes a thread blocked in accept or a read on it; the descriptor stays open.
    void Shutdown();
    void Close();

private:
    mutable std::mutex m_mutex;
    int m_socket;
};

using SocketHandlerPtr = std::shared_ptr<CSocketHandler>;

} // namespace NsSupervisor
