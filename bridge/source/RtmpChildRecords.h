#pragma once
// The stream and the shared object a browser creates on its RTMP connection, as plain records:
// they make the SDK object, release it on close, and answer every operation addressed to them
// with Method not found until the stream and shared-object commands exist.

#include "bridge/ICalvaneServer.h"
#include "bridge/IChildHandlers.h"

#include "rtmp/NetConnection.h"

#include <memory>
#include <string>

namespace NsBridge {

class CNetStreamRecord final : public INetStreamHandler {
public:
    // Creates the RTMP stream; throws what the SDK throws.
    CNetStreamRecord(std::string streamId, const std::shared_ptr<INetConnection>& connection, uint32_t clientId,
                     ICalvaneServer* sender);

    void handleMessage(const Json::Value& message, uint32_t textLength) override;
    void sendAudio(uint32_t, const std::shared_ptr<CRandomAccessStream>&) override {}
    void sendVideo(uint32_t, const std::shared_ptr<CRandomAccessStream>&) override {}
    void close() override;
    std::string getStreamName() const override { return {}; }

private:
    const std::string m_streamId;
    const std::weak_ptr<INetConnection> m_connection;
    std::shared_ptr<INetStream> m_stream;
    const uint32_t m_clientId;
    ICalvaneServer* const m_sender;
};

class CSharedObjectRecord final : public ISharedObjectHandler {
public:
    // Creates the RTMP shared object; throws what the SDK throws.
    CSharedObjectRecord(std::string name, bool persistent, const std::shared_ptr<INetConnection>& connection,
                        uint32_t clientId, ICalvaneServer* sender);

    void handleMessage(const Json::Value& message) override;
    void connect() override;
    void close() override;

private:
    const std::string m_name;
    const std::weak_ptr<INetConnection> m_connection;
    std::shared_ptr<ISharedObject> m_object;
    const uint32_t m_clientId;
    ICalvaneServer* const m_sender;
};

} // namespace NsBridge
