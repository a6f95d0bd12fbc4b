/*
 * Connects one SDK shared object to a browser client. Browser messages reach handleMessage, which
 * connects, closes, or answers through sendMethodNotFound. The SDK's onStatus, onData and onSync
 * callbacks become SOSync JSON messages for the client; each adds its size to the owner's received
 * bytes and is skipped once the owner has disconnected. m_objectMutex guards m_object and
 * m_closed, and a connect after a close gets a fresh object through init.
 */
#include "SharedObjectHandler.h"

#include "bridge/AmfToJson.h"
#include "bridge/BrowserJson.h"
#include "bridge/LogText.h"
#include "bridge/NetConnectionMessages.h"
#include "bridge/SteadyClock.h"

#include <boost/log/trivial.hpp>

#include <cstdlib>
#include <cstring>

namespace NsBridge {

namespace {

std::string textOf(const char* text)
{
    return text ? text : "";
}

} // namespace

std::shared_ptr<CSharedObjectHandler> makeSharedObjectHandler(const std::string& name, bool persistent,
                                                              const std::weak_ptr<INetConnection>& connection,
                                                              uint32_t clientId, IConnectionHandler* owner,
                                                              ICalvaneServer* sender)
{
    // init must run after make_shared, because shared_from_this works only once a shared_ptr owns
    // the handler.
    auto handler = std::make_shared<CSharedObjectHandler>(name, persistent, connection, clientId, owner, sender);
    handler->init();
    return handler;
}

CSharedObjectHandler::CSharedObjectHandler(std::string name, bool persistent, std::weak_ptr<INetConnection> connection,
                                           uint32_t clientId, IConnectionHandler* owner, ICalvaneServer* sender)
    : m_name(std::move(name))
    , m_persistent(persistent)
    , m_connection(std::move(connection))
    , m_clientId(clientId)
    , m_sender(sender)
    , m_owner(owner)
{
}

CSharedObjectHandler::~CSharedObjectHandler()
{
    close();
}

void CSharedObjectHandler::init()
{
    std::shared_ptr<ISharedObject> object;
    // When the connection is gone, object stays null and later calls do nothing. The SDK call is
    // made outside m_objectMutex.
    if (const auto connection = m_connection.lock()) {
        object = connection->createSharedObject(m_name, m_persistent,
                                                std::static_pointer_cast<ISharedObjectSink>(shared_from_this()));
    }
    std::lock_guard<std::mutex> lock(m_objectMutex);
    m_object = std::move(object);
    m_closed = false;
}

std::shared_ptr<ISharedObject> CSharedObjectHandler::object() const
{
    // Returns a copy, so callers can use the object after the lock is released.
    std::lock_guard<std::mutex> lock(m_objectMutex);
    return m_object;
}

void CSharedObjectHandler::handleMessage(const Json::Value& message)
{
    const std::string method = MemberText(message, "method");
    if (method == "connect") {
        connect();
    } else if (method == "close") {
        close();
    } else {
        // The warning is rate limited through m_refusedMethods, but every unknown method still
        // gets an answer.
        if (m_refusedMethods.refuse()) {
            BOOST_LOG_TRIVIAL(warning) << "ConnectionId=" << m_owner->getConnectionId()
                                       << " CSharedObjectHandler::handleMessage unhandled function " << LogText(method);
        }
        m_sender->sendMethodNotFound(m_clientId, "SOSync", m_name, method, NowNanoseconds());
    }
}

void CSharedObjectHandler::connect()
{
    bool closed = false;
    {
        std::lock_guard<std::mutex> lock(m_objectMutex);
        // The object counts as closed only if it exists, so a handler that never got an object is
        // not reinitialized here.
        closed = m_closed && m_object;
    }
    if (closed) {
        // A closed object is no longer in the connection's host, so the server's answers
        // would not reach it: a new connect takes a fresh object from the connection.
        init();
    }
    // After init, the object may still be null when the connection has gone; then nothing is sent.
    if (const auto current = object()) {
        // A false return from the SDK is reported to the browser as Request not sent.
        if (!current->connect()) {
            sendNotSent("connect");
        }
    }
}

void CSharedObjectHandler::sendNotSent(const char* method)
{
    // Nothing is sent to a client that has disconnected.
    if (m_owner->isDisconnected()) {
        return;
    }
    sendJson(RequestErrorMessage("SOSync", m_name, "Request not sent", method));
}

void CSharedObjectHandler::close()
{
    // The object is kept after closing, so a later connect sees m_closed with an object present
    // and recreates it.
    const auto current = object();
    if (!current) {
        return;
    }
    // The object is removed from the connection before it is closed.
    if (const auto connection = m_connection.lock()) {
        connection->removeSharedObject(current);
    }
    current->close();
    std::lock_guard<std::mutex> lock(m_objectMutex);
    m_closed = true;
}

void CSharedObjectHandler::sendJson(const Json::Value& message)
{
    m_sender->sendJsonMessage(m_clientId, message, NowNanoseconds());
}

void CSharedObjectHandler::onStatus(const char* code, const char* level, const char* description, const char* details)
{
    if (m_owner->isDisconnected()) {
        return;
    }
    Json::Value message;
    message["type"] = "SOSync";
    message["method"] = "onStatus";
    message["name"] = m_name;
    Json::Value& status = message["status"];
    // Null strings from the SDK become empty strings.
    status["code"] = textOf(code);
    status["type"] = textOf(level);
    status["description"] = textOf(description);
    status["details"] = textOf(details);
    // Counts the lengths of the four strings as received bytes: a 10-character code with the other
    // three null adds 10.
    m_owner->addReceivedBytes(true, static_cast<uint32_t>(status["code"].asString().size() +
                                                          status["type"].asString().size() +
                                                          status["description"].asString().size() +
                                                          status["details"].asString().size()));
    sendJson(message);
}

void CSharedObjectHandler::onData(const char* method, char* data, unsigned length)
{
    // The handler owns this block from here, and free releases it on every return, including the
    // disconnected one.
    const std::unique_ptr<char, decltype(&std::free)> block(data, &std::free);
    if (m_owner->isDisconnected()) {
        return;
    }
    const std::string name = textOf(method);
    // Counts the method name plus the raw parameter bytes, before any decoding.
    m_owner->addReceivedBytes(true, static_cast<uint32_t>(name.size()) + length);
    Json::Value message;
    message["type"] = "SOSync";
    message["method"] = "onData";
    message["name"] = m_name;
    message["cmdString"] = name;
    // params is set only when the block is present and non-empty.
    if (length != 0 && data) {
        deserializeNCCallParams(data, length, message["params"]);
    }
    sendJson(message);
}

Json::Value CSharedObjectHandler::change(const std::string& code, const std::string& name,
                                         const std::shared_ptr<IByteBuffer>& value, uint32_t& size) const
{
    Json::Value entry;
    entry["code"] = code;
    entry["name"] = name;
    // A null or empty value adds nothing to size and leaves oldValue out.
    if (value && value->getSize() != 0) {
        size += value->getSize();
        deserializeNCCallParamsInternal(value, entry["oldValue"]);
    }
    return entry;
}

void CSharedObjectHandler::onSync(std::shared_ptr<TSyncList> changes)
{
    if (m_owner->isDisconnected()) {
        return;
    }
    Json::Value message;
    message["type"] = "SOSync";
    message["method"] = "onSync";
    message["name"] = m_name;
    uint32_t size = 0;
    if (changes && !changes->empty()) {
        Json::Value& list = message["changeList"];
        for (const auto& entry : *changes) {
            // Null entries are skipped. Each other entry adds its name and code lengths, and
            // change adds its value's size.
            if (!entry) {
                continue;
            }
            size += static_cast<uint32_t>(entry->m_name.size() + entry->m_code.size());
            list.append(change(entry->m_code, entry->m_name, entry->m_value, size));
        }
    } else if (const auto current = m_persistent ? object() : nullptr) {
        // The first notice after a connect carries no change: the browser gets every property.
        Json::Value& list = message["changeList"];
        // An explicit empty array, so a persistent object with no properties still sends an empty
        // changeList. A non-persistent object with no changes sends no changeList at all.
        list = Json::Value(Json::arrayValue);
        const unsigned count = current->getPropertyCount();
        for (unsigned index = 0; index < count; ++index) {
            const std::string name = current->getPropertyName(index);
            // Each property is sent with the code change and its current value under oldValue.
            list.append(change("change", name, current->getProperty(name), size));
        }
    }
    m_owner->addReceivedBytes(true, size);
    sendJson(message);
}

} // namespace NsBridge
