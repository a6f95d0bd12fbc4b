#pragma once
// What the plain and the TLS connection share: the state, the reader and the writer thread,
// the events, Connect's walk over the resolved addresses, and Disconnect.
//
// The socket is woken with shutdown() and closed exactly once, by closeSocket(), after both
// threads have ended (by Disconnect after joining them, by a Connect that was overtaken by a
// Disconnect, or by the destructor, which runs only after the threads let go of their
// references). A Disconnect that lets the writer send what is queued waits for it at most
// kDrainLimitMs; then the socket is woken so that a peer that stopped reading cannot hold it.

#include "OutputBatch.h"
#include "OwnedHandles.h"

#include "rtmp/Mutex.h"
#include "rtmp/NetworkIO.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class StreamConnection : public INetworkIO,
                         public IEventObserver,
                         public EventSourceImpl,
                         public std::enable_shared_from_this<StreamConnection> {
public:
    // The log texts that name the concrete connection.
    struct Texts {
        const char* component;    // prefix of the connection's own lines
        const char* inOut;        // prefix of the reader's and writer's lines
        const char* eventFailure; // prefix of the event-creation failures
        const char* source;       // source named in assertion reports
    };

    enum EState : int32_t {
        StateCreated = 1,
        StateClosing = 2,
        StateRunning = 3,
        StateDisconnected = 4,
    };

    ~StreamConnection() override;

    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id) override;
    void SetBytesPump(std::weak_ptr<IBytesPump> pump) override;
    void SetBytesSink(std::weak_ptr<IBytesSink> sink) override;
    void Connect(std::string host, int port, std::string bindAddress, std::string bindPort) override;
    void Disconnect(bool closeNow) override;
    void SetOutputBuffer(unsigned value, int type) override;
    unsigned GetOutputBuffer(int type) override;
    bool SetSendTimeout(int seconds) override;
    bool SetKeepAlive(int seconds) override;
    void OnEvent(EEventId id, std::string name, std::shared_ptr<IPropertySheet> properties) override;

    // Takes over a socket (one a listener accepted, or the one Connect made). The connection
    // owns it in any case; false when the connection is no longer new (a Disconnect came first),
    // and the socket is then closed with the connection.
    bool AdoptSocket(int socket);
    // Starts the reader and the writer thread; Exception(4) when one cannot be made.
    void StartIO();

    EState state() const { return static_cast<EState>(m_state.load()); }

    // How long Disconnect(false) from an outside thread lets the writer send what is queued.
    static constexpr unsigned kDrainLimitMs = 5000;

protected:
    static constexpr unsigned kDefaultOutputSize = 16384;

    explicit StreamConnection(const Texts& texts);

    // Prepares one Connect before any address is tried; false fails the attempt as a whole.
    virtual bool prepareConnect() { return true; }
    // Makes a freshly connected socket ready for traffic; false (with an errno value in `error`)
    // makes the next address be tried.
    virtual bool openSession(int socket, const std::string& host, int& error);
    // Blocks for the next received bytes; empty when the connection has ended.
    virtual std::shared_ptr<IByteBuffer> receive(int socket) = 0;
    // The batch of the writer's passes (used under the output lock).
    virtual IOutputBatch& outputBatch() = 0;
    // Whether a writer woken while the connection is no longer running skips its pass.
    virtual bool skipsPassWhenStopping() const { return true; }
    // Ends the session orderly while the socket can still send (TLS: the close notification).
    virtual void finishSession() {}

    int socket() const { return m_socket.load(); }
    int sendTimeoutMs() const;
    const Texts& texts() const { return m_texts; }

private:
    enum class WriterEnd { Stopped, PumpMissing, SendFailed };
    struct ThreadStart;

    static unsigned threadMain(void* argument);
    void readerMain();
    void writerMain();
    void receiveUntilEnd();
    WriterEnd writeUntilStopped();
    bool runWriterPass(const std::shared_ptr<IBytesPump>& pump);

    // Moves the state from running to closing; true for the one caller that made the move.
    bool leaveRunning();
    void fireConnectFailed(const std::string& host, int port);
    bool startThreads();
    bool onOwnThread() const;
    // Sets closing, wakes the writer and, with `closeNow`, the socket.
    void askToStop(bool closeNow);
    // The reader's end of the connection: leaves running (firing Disconnected when this made
    // the move) and wakes the writer.
    void endReceiving();
    // Waits up to `milliseconds` for the writer to reach its end; true when it did.
    bool waitForWriterEnd(unsigned milliseconds);
    void markWriterEnded();
    // Wakes the threads blocked on the socket, if it is still open.
    void wakeOwnSocket();
    // The only place where the socket is closed: ends the session first.
    void closeSocket();
    void reportBadOutputType();

    const Texts& m_texts;
    std::atomic<int32_t> m_state{StateCreated};
    std::atomic<bool> m_connectAttempted{false}; // a connection connects once
    std::mutex m_socketMutex; // guards closing the socket against the calls that use it
    std::atomic<int> m_socket{-1};
    OwnedEvent m_dataReady;
    OwnedEvent m_activateRead;
    OwnedEvent m_activateWrite;
    std::mutex m_threadsMutex; // guards the thread handles and the start of the threads
    OwnedThread m_readerThread;
    OwnedThread m_writerThread;
    std::atomic<std::thread::id> m_readerId{};
    std::atomic<std::thread::id> m_writerId{};
    std::mutex m_disconnectMutex; // one outside thread at a time joins the threads
    std::mutex m_writerEndMutex;
    std::condition_variable m_writerEndChanged;
    bool m_writerEnded = false;
    std::weak_ptr<IBytesPump> m_pump;
    std::weak_ptr<IBytesSink> m_sink;
    std::shared_ptr<IMutex> m_outputLock;
    std::atomic<unsigned> m_outputSize{kDefaultOutputSize};
    std::atomic<int> m_sendTimeoutSeconds{0};
};
