#pragma once
// The one RTMP connection of a browser, as the threads that touch it share it: the dispatcher
// (connect, calls, close), the connect thread, the SDK's threads (statuses, results, server
// calls) and the load report. Each connect gets a generation number; a later connect or a close
// supersedes it, and from then on nothing of the superseded connection reaches the browser.
// A connection whose connect call is under way is handed out to be closed by a close (the SDK's
// close cuts the connect short, whatever it waits for), not by a later connect: a replaced
// connect goes on (the SDK's connect may take minutes on an unreachable host) and its connect
// thread closes it once the call returns and finds its generation superseded; until then the
// slot keeps it for a close. Nothing here waits for another thread.

#include "rtmp/NetConnection.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace NsBridge {

class RtmpConnectionSlot {
public:
    // A new generation for a connect that starts now; every earlier generation is superseded
    // and the URL is cleared until the access filter has let the new one through (acceptUrl).
    // The connection of the previous one is handed back for the caller to close (outside any
    // lock of its own), unless its connect call is under way.
    uint64_t beginConnect(std::shared_ptr<INetConnection>& previous);
    // The URL of `generation`, once the access filter has let it through (the load report shows
    // it); ignored when that generation was superseded meanwhile.
    void acceptUrl(uint64_t generation, const std::string& url);
    // Stores the connection made for `generation`, whose connect call starts now, and keeps its
    // sink (which the SDK holds only weakly); false (nothing stored) when that connect has been
    // superseded meanwhile.
    bool install(uint64_t generation, std::shared_ptr<INetConnection> connection,
                 std::shared_ptr<INetConnectionSink> sink);
    // The connect call of `generation`, which made `connection`, has returned; false when that
    // generation was superseded meanwhile: the caller then closes the connection itself.
    bool connectReturned(uint64_t generation, const std::shared_ptr<INetConnection>& connection);

    // Takes the connection out and supersedes its generation: what it still reports is dropped.
    // Also hands out the replaced connections whose connect call is still under way.
    std::vector<std::shared_ptr<INetConnection>> release();

    bool isCurrent(uint64_t generation) const;
    // The connection of `generation` when it is still the current one.
    std::shared_ptr<INetConnection> connectionOf(uint64_t generation) const;
    std::shared_ptr<INetConnection> connection() const;
    std::string url() const;

private:
    mutable std::mutex m_mutex;
    uint64_t m_generation = 0;
    std::shared_ptr<INetConnection> m_connection;
    bool m_connecting = false; // m_connection's connect call is under way
    // Replaced by a later connect while their connect call was under way, until it returns.
    std::vector<std::shared_ptr<INetConnection>> m_replacedConnecting;
    std::shared_ptr<INetConnectionSink> m_sink;
    std::string m_url;
};

} // namespace NsBridge
