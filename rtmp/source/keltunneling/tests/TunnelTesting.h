#pragma once
// Helpers for the tunnelling tests: a stand-in for the connection side of a server session,
// request sheets, and reading the parts of an HTTP message.

#include "ByteBufferTesting.h"
#include "EventTesting.h"

#include "rtmp/HttpMessage.h"
#include "rtmp/HttpPacketBuilder.h"
#include "rtmp/HttpSession.h"

#include <atomic>
#include <string>

namespace NsTest {

// Stands where a listener session stands for a server session: it is named by the requests
// and counts the wake-ups it gets.
class WakeCounter final : public IHttpSession,
                          public IEventObserver,
                          public std::enable_shared_from_this<WakeCounter> {
public:
    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id) override
    {
        result.reset();
        if (id == IID_IEventObserver) {
            NsCommon::answerInterface<IEventObserver>(result, this);
        } else if (id == IID_IHttpSession) {
            NsCommon::answerInterface<IHttpSession>(result, this);
        }
    }
    void SetNetworkIO(std::shared_ptr<INetworkIO>) override {}
    void SetBytesPump(std::weak_ptr<IBytesPump>) override {}
    void SetBytesSink(std::weak_ptr<IBytesSink>) override {}
    std::string GetSessionId() override { return ""; }
    void SetSessionId(std::string) override {}
    void Close() override {}
    void SetRemoteHost(std::string, int) override {}
    void OnEvent(EEventId id, std::string, std::shared_ptr<IPropertySheet> properties) override
    {
        if (id == DataReady && properties) {
            ++wakes;
        }
    }

    std::atomic<int> wakes{0};
};

// A parsed request for a server session, carried by `carrier`.
inline std::shared_ptr<IPropertySheet> parsedRequest(const std::string& bytes, const std::shared_ptr<WakeCounter>& carrier)
{
    auto builder = createHttpPacketBuilder();
    builder->Append(bufferOf({bytes}), IHttpPacketBuilder::Requests);
    auto request = builder->PopPacket();
    if (request && carrier) {
        setPropertyValue<std::shared_ptr<IHttpSession>>(request, PropListenerSession, carrier);
    }
    return request;
}

inline std::string requestBytes(const std::string& command, unsigned sequence, const std::string& body = std::string(1, '\0'))
{
    return "POST /" + command + "/SESSION/" + std::to_string(sequence) + " HTTP/1.1\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The body of an HTTP message given as text (everything after the empty line).
inline std::string bodyOf(const std::string& message)
{
    const auto end = message.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : message.substr(end + 4);
}

inline std::string textOf(const std::shared_ptr<IByteBuffer>& buffer)
{
    return buffer ? contentOf(buffer) : std::string();
}

} // namespace NsTest
