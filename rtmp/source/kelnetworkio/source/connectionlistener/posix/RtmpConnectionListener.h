#pragma once
// The RTMP listener: every accepted socket becomes a ConnectionIO, announced by NewConnection
// before its threads start.
//
// The accept thread holds the listening socket and the state, not the listener: releasing the
// last reference to the listener (on any thread, its own accept thread included) closes the
// socket, which wakes a blocked accept, and waits for the accept thread unless it runs on it.

#include "../../posix/OwnedHandles.h"
#include "ListeningSocket.h"

#include "rtmp/ConnectionListener.h"

#include <atomic>
#include <memory>

class RtmpConnectionListener final : public IConnectionListener,
                                     public IEventObserver,
                                     public EventSourceImpl,
                                     public std::enable_shared_from_this<RtmpConnectionListener> {
public:
    enum EState : int32_t {
        StateCreated = 1,
        StateClosing = 2,
        StateListening = 3,
        StateClosed = 4,
    };

    explicit RtmpConnectionListener(int listenerType);
    ~RtmpConnectionListener() override;

    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id) override;
    void Listen(unsigned port) override;
    void OnEvent(EEventId id, std::string name, std::shared_ptr<IPropertySheet> properties) override;

    EState state() const { return static_cast<EState>(m_shared->state.load()); }

private:
    // What the accept thread shares with the listener and keeps after the listener is gone.
    struct Shared {
        ListeningSocket socket;
        std::atomic<int32_t> state{StateCreated};
        OwnedEvent wake; // ends a pause after a shortage early
    };
    struct AcceptStart;

    static unsigned acceptMain(void* argument);
    static void acceptLoop(const AcceptStart& start);
    // Fires `id` with the port and protocol sheet on the listener, if it still exists.
    static void fireListenerEvent(const AcceptStart& start, EEventId id);
    // Wraps an accepted socket, announces it and starts its threads; a failure drops only it.
    void announce(int socket);

    const int m_listenerType;
    unsigned m_port = 0;
    std::shared_ptr<Shared> m_shared;
    OwnedThread m_acceptThread;
};
