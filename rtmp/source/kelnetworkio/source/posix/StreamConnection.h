#pragma once
// What the plain and the TLS connection share: the state, the events, Connect's walk over the
// resolved addresses, the traffic on one of the process's I/O loops, and Disconnect.
//
// Connect resolves, connects and opens the session on the caller's thread; a Disconnect from
// another thread meanwhile makes the connect or the session's handshake fail at once (the
// name's resolution runs to its end). From then on the socket is non-blocking and served by an
// I/O loop: readiness to read makes the loop take all the socket holds and hand it to the sink;
// DataReady makes the loop fetch from the pump and send, gathered up to the output size per
// system call. Bytes the socket cannot take yet wait
// in the connection, and the pump is not asked again before they are gone, so a peer that reads
// slowly holds back only its own connection. Everything the loop calls runs on its thread and
// must not block.
//
// A Disconnect from another thread lets what is on its way go out for at most kDrainLimitMs,
// then takes the socket off the loop (no readiness of it is served after that; the loop only
// drops the connection's timers and reports its end) and closes it. From an I/O
// thread it only asks for the end, which the connection's loop then carries out: without
// closeNow it first sends what the pump still gives, for at most kDrainLimitMs. A pump that
// answers an empty fetch with a wait (fetchAgainAfter) is asked again by a loop timer.

#include "IoLoop.h"
#include "OutputBatch.h"

#include "rtmp/NetworkIO.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <sys/uio.h>

class StreamConnection : public INetworkIO,
                         public IEventObserver,
                         public EventSourceImpl,
                         public IIoHandler,
                         public std::enable_shared_from_this<StreamConnection> {
public:
    // The log texts that name the concrete connection.
    struct Texts {
        const char* component;    // prefix of the connection's own lines
        const char* inOut;        // prefix of the lines about traffic
        const char* eventFailure; // prefix of the event-creation failures
        const char* source;       // source named in assertion reports
    };

    // How a non-blocking call on the socket went.
    enum class Io { Done, WouldBlock, Ended };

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
    void onReady(uint32_t events) override;

    // Takes over a socket (one a listener accepted, or the one Connect made). The connection
    // owns it in any case; false when the connection is no longer new (a Disconnect came first),
    // and the socket is then closed with the connection.
    bool AdoptSocket(int socket);
    // Puts the socket on an I/O loop; Exception(4) when the loop refuses it.
    void StartIO();

    EState state() const { return static_cast<EState>(m_state.load()); }

    // How long Disconnect(false) from an outside thread lets queued bytes go out.
    static constexpr unsigned kDrainLimitMs = 5000;

protected:
    static constexpr unsigned kDefaultOutputSize = 16384;

    explicit StreamConnection(const Texts& texts);

    // Prepares one Connect before any address is tried; false fails the attempt as a whole.
    virtual bool prepareConnect() { return true; }
    // Makes a freshly connected (blocking) socket ready for traffic; false (with an errno value
    // in `error`) makes the next address be tried.
    virtual bool openSession(int socket, const std::string& host, int& error);
    // Receives up to `size` bytes into `buffer` without blocking; `received` is set when Done.
    virtual Io receiveSome(char* buffer, size_t size, size_t& received) = 0;
    // Whether a read that returned `received` bytes, less than it asked for, emptied the socket
    // (TLS may still hold decrypted bytes of the record it read).
    virtual bool drainedBy(size_t) const { return true; }
    // The batch of a writer pass; its sender hands bytes to sendOrKeep().
    virtual IOutputBatch& outputBatch() = 0;
    // Sends the front of the kept bytes without blocking; `sent` is set when Done.
    virtual Io sendKept(const char* data, size_t length, size_t& sent) = 0;
    // Sends `segments` without blocking, as far as the socket takes them; `sent` set when Done.
    virtual Io sendSegments(const iovec* segments, size_t count, size_t& sent) = 0;
    // Whether a DataReady that comes while the connection is closing still makes a pass.
    virtual bool skipsPassWhenStopping() const { return true; }
    // Ends the session orderly while the socket can still send (TLS: the close notification).
    virtual void finishSession() {}

    // The sender of the batches: sends what the socket takes now and keeps the rest, in order;
    // false when the socket failed.
    bool sendOrKeep(const iovec* segments, size_t count);

    int socket() const { return m_socket.load(); }
    const Texts& texts() const { return m_texts; }

private:
    enum class End { Orderly, Failed };

    // Moves the state from running to closing; true for the one caller that made the move.
    bool leaveRunning();
    void fireConnectFailed(const std::string& host, int port);
    // While it lives, the socket of one connect attempt is where a Disconnect finds it; false
    // when a Disconnect came first (nothing is in sight then).
    class AttemptInSight {
    public:
        AttemptInSight(StreamConnection& connection, int socket);
        ~AttemptInSight();
        AttemptInSight(const AttemptInSight&) = delete;
        AttemptInSight& operator=(const AttemptInSight&) = delete;
        explicit operator bool() const { return m_inSight; }

    private:
        StreamConnection& m_connection;
        bool m_inSight = false;
    };
    // A Disconnect while Connect is under way: the attempt in sight fails at once.
    void cutConnectShort();
    bool startOnLoop();
    bool onOwnLoop() const;

    // ---- on the loop's thread ----
    void receiveAll();
    // Runs writer passes until the pump is empty or the socket is full.
    void writeFromPump();
    bool runWriterPass(const std::shared_ptr<IBytesPump>& pump);
    // Sends kept bytes; false when the socket failed.
    bool sendKeptBytes();
    // Follows the kept bytes with the wish for write readiness.
    void watchForWritable();
    // The connection ended from the loop's side: Disconnected when it was running, then the
    // socket leaves the loop and is shut down (after the session's orderly end when `how` says).
    void endOnLoop(End how, const char* reason);
    // Carries out an asked-for end once the kept bytes are gone (or at once with `now`).
    void finishAskedEnd(bool now);
    // Takes the socket off the loop (unless Disconnect did) and drops its timers and kept bytes;
    // the first time, fires TransportEnded.
    void leaveLoop();
    void armSendTimer();
    void onSendTimer();
    // Arms the loop timer whose id `timer` keeps, unless one is armed: once `delay` has passed
    // the id is cleared and `due` runs on the loop's thread (not after the connection is gone).
    void armTimer(uint64_t StreamConnection::*timer, std::chrono::milliseconds delay, void (StreamConnection::*due)());
    // Makes a writer pass once `milliseconds` have passed (the pump asked to be fetched again).
    void fetchAgainLater(unsigned milliseconds);
    // Asks for the end on the loop's thread; without `closeNow` the pump is emptied first.
    void askForEndOnLoop(bool closeNow);
    // The drain of an asked-for end took too long: what is left is dropped.
    void onDrainLimit();

    // Sets closing; true when the connection was running.
    bool askToStop();
    void notifyDrained();
    bool waitForDrain(unsigned milliseconds);
    // The only place where the socket is closed: ends the session first.
    void closeSocket();
    void reportBadOutputType();

    const Texts& m_texts;
    IoLoop& m_loop;
    std::atomic<int32_t> m_state{StateCreated};
    std::atomic<bool> m_connectAttempted{false}; // a connection connects once
    std::mutex m_socketMutex; // guards closing the socket against the calls that use it
    std::atomic<int> m_socket{-1};
    int m_connectingSocket = -1; // the socket of the connect attempt under way; under m_socketMutex
    std::atomic<bool> m_onLoop{false};
    std::atomic<bool> m_writeWanted{false};
    std::atomic<bool> m_writePosted{false};
    std::mutex m_disconnectMutex; // one outside thread at a time carries out a Disconnect
    std::mutex m_drainMutex;
    std::condition_variable m_drainChanged;
    bool m_drained = false;
    std::weak_ptr<IBytesPump> m_pump;
    std::weak_ptr<IBytesSink> m_sink;
    std::atomic<unsigned> m_outputSize{kDefaultOutputSize};
    std::atomic<int> m_sendTimeoutSeconds{0};

    // Loop thread only.
    std::string m_kept;
    unsigned m_appliedOutputSize = kDefaultOutputSize;
    bool m_inPass = false;
    bool m_passAgain = false;
    bool m_watchingWritable = false;
    bool m_endAsked = false;
    bool m_endNow = false;
    bool m_endReported = false; // TransportEnded has been fired
    bool m_sentSinceRead = false;
    bool m_drainPump = false;   // an asked-for end waits until the pump is empty
    bool m_pumpEmptied = false; // the last pass ended with nothing more to fetch
    unsigned m_pumpWait = 0;    // the last pass ended with the pump asking to be fetched later
    uint64_t m_sendTimer = 0;
    uint64_t m_fetchTimer = 0;
    uint64_t m_drainTimer = 0;
    std::shared_ptr<StreamConnection> m_selfUntilEnd; // held from an asked-for end to its finish
    IoLoop::Clock::time_point m_lastSendProgress;
};
