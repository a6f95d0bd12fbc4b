#pragma once
// One remote shared object of a browser ("soName"): connects and closes the SDK object on the
// browser's "SOFunc" requests and turns its status, broadcasts and change lists into "SOSync"
// messages. The browser cannot change the object's properties through it.
//
// Threads: requests arrive on the dispatcher thread under the connection handler's
// shared-object lock; the sink callbacks run on the I/O loop thread that serves the RTMP
// connection and read only what never changes after init, and the SDK object under its mutex
// (a connect after a close takes a new one).
//
// Ownership: the connection handler holds this handler and outlives it; the SDK object holds it
// weakly as its sink.

#include "bridge/ICalvaneServer.h"
#include "bridge/IChildHandlers.h"
#include "bridge/IConnectionHandler.h"
#include "bridge/RefusalLog.h"

#include "rtmp/NetConnection.h"

#include <memory>
#include <mutex>
#include <string>

namespace NsBridge {

class CSharedObjectHandler final : public ISharedObjectHandler,
                                   public ISharedObjectSink,
                                   public std::enable_shared_from_this<CSharedObjectHandler> {
public:
    CSharedObjectHandler(std::string name, bool persistent, std::weak_ptr<INetConnection> connection,
                         uint32_t clientId, IConnectionHandler* owner, ICalvaneServer* sender);
    ~CSharedObjectHandler() override;

    // Creates the SDK object (sends nothing yet); needs a shared owner.
    void init();

    // ISharedObjectHandler
    void handleMessage(const Json::Value& message) override;
    void connect() override;
    void close() override;

    // ISharedObjectSink
    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId) override { result.reset(); }
    void onStatus(const char* code, const char* level, const char* description, const char* details) override;
    void onData(const char* method, char* data, unsigned length) override;
    void onSync(const SyncRecord*) override {}
    void onSync(std::shared_ptr<TSyncList> changes) override;

private:
    // One entry of "changeList"; adds what it counts to `size`.
    Json::Value change(const std::string& code, const std::string& name, const std::shared_ptr<IByteBuffer>& value,
                       uint32_t& size) const;
    void sendJson(const Json::Value& message);
    // Tells the browser that its request `method` did not reach the server (the RTMP connection
    // is gone or holds too much unsent), in the form of the other failed requests:
    // {"type":"SOSync","method":"onError","name":...,"status":{"code":"Request not sent","method":...}}.
    void sendNotSent(const char* method);
    std::shared_ptr<ISharedObject> object() const;

    const std::string m_name;
    const bool m_persistent;
    mutable std::mutex m_objectMutex; // guards the two below
    std::shared_ptr<ISharedObject> m_object;
    bool m_closed = false;
    const std::weak_ptr<INetConnection> m_connection;
    const uint32_t m_clientId;
    ICalvaneServer* const m_sender;
    IConnectionHandler* const m_owner;
    RefusalLog m_refusedMethods{m_owner->getConnectionId(), "SOFunc messages of unknown method",
                                boost::log::trivial::warning};
};

// A handler whose SDK object exists (when the connection still does).
std::shared_ptr<CSharedObjectHandler> makeSharedObjectHandler(const std::string& name, bool persistent,
                                                              const std::weak_ptr<INetConnection>& connection,
                                                              uint32_t clientId, IConnectionHandler* owner,
                                                              ICalvaneServer* sender);

} // namespace NsBridge
