#pragma once
// What the RTMP and the HTTP listener share: the listening socket, the accept thread, the
// Listening and ListenFailed events and the stop on destruction. Each accepted socket goes to
// the concrete listener's announce().
//
// The accept thread holds the listening socket and the state, not the listener: releasing the
// last reference to the listener (on any thread, its own accept thread included) closes the
// socket, which wakes a blocked accept, and waits for the accept thread unless it runs on it.

#include "../../posix/OwnedHandles.h"
#include "ListeningSocket.h"

#include "rtmp/ConnectionListener.h"

#include <atomic>
#include <memory>

class AcceptingListener : public IConnectionListener,
                          public IEventObserver,
                          public EventSourceImpl,
                          public std::enable_shared_from_this<AcceptingListener> {
public:
    enum EState : int32_t {
        StateCreated = 1,
        StateClosing = 2,
        StateListening = 3,
        StateClosed = 4,
    };

    // The log texts that name the concrete listener; each format takes the port (or nothing)
    // and the error code with its text.
    struct Texts {
        const char* component;    // "[...Listener]: " prefix of the other lines
        const char* bindFailed;   // port, error, error text
        const char* listenFailed; // port, error, error text
    };

    ~AcceptingListener() override;

    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id) override;
    void Listen(unsigned port) override;

    EState state() const { return static_cast<EState>(m_shared->state.load()); }

protected:
    AcceptingListener(int listenerType, EProtocolId protocol, const Texts& texts);

    // Stops accepting and waits for the accept thread (unless on it); the concrete listener's
    // destructor calls it before its own members go.
    void stopAccepting();
    // Called on the accept thread once listening, before Listening is fired.
    virtual void onListening() {}
    // Takes over one accepted socket; a failure must drop only that connection.
    virtual void announce(int socket) = 0;
    // Logs an exception met while setting up an accepted connection.
    void logAnnounceFailure(bool sdk, int code, const std::string& text) const;

    const Texts& texts() const { return m_texts; }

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

    const int m_listenerType;
    const EProtocolId m_protocol;
    const Texts& m_texts;
    unsigned m_port = 0;
    std::shared_ptr<Shared> m_shared;
    OwnedThread m_acceptThread;
};
