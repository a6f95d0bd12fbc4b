#pragma once
// An RTMP server on loopback made of the SDK's own server side (a listening channel and a
// command interpreter), whose answers a test scripts: for each command the client sends, the
// test's function decides what goes back.

#include "ChannelSend.h"
#include "LoopbackRtmpListener.h"
#include "NetConnectionTesting.h"

#include "rtmp/MessageInterpreter.h"

#include <functional>
#include <mutex>

namespace NsTest {

class ScriptedRtmpServer final : public IMessageHandler, public std::enable_shared_from_this<ScriptedRtmpServer> {
public:
    using Script = std::function<void(ScriptedRtmpServer&, const CommandFormat&)>;

    static std::shared_ptr<ScriptedRtmpServer> start(Script script)
    {
        auto server = std::make_shared<ScriptedRtmpServer>();
        server->m_script = std::move(script);
        server->m_interpreter = Interpreter::create(std::static_pointer_cast<IMessageHandler>(server));
        std::weak_ptr<ScriptedRtmpServer> weak = server;
        server->m_listener = LoopbackRtmpListener::start([weak](const std::shared_ptr<Channel>& channel) {
            if (auto owner = weak.lock()) {
                channel->setDefaultMessageSink(owner->m_interpreter);
                std::lock_guard<std::mutex> lock(owner->m_mutex);
                owner->m_accepted = channel;
            }
        });
        return server;
    }
    ~ScriptedRtmpServer() override
    {
        if (auto channel = accepted()) {
            channel->close(true);
        }
    }

    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId) override { result.reset(); }
    void onCommand(std::shared_ptr<IInterface> command) override
    {
        if (auto format = NsCommon::queryAs<CommandFormat>(command, IID_CommandFormat)) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_received.push_back(format->m_name);
            }
            m_script(*this, *format);
        }
    }
    void onData(unsigned, unsigned, const char* data, unsigned) override { std::free(const_cast<char*>(data)); }

    std::string url(const std::string& path = "live") const { return m_listener->url(path); }
    std::shared_ptr<Channel> accepted()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_accepted;
    }
    std::vector<std::string> received()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }

    // ---- What the script sends --------------------------------------------------------------

    // The answer to the connect command: accepted (reason 0) or refused (reasons 1 to 3).
    void answerConnect(int reason) { sendBuilt(connectAnswerSheet(reason)); }
    // An answer to the client's call `transactionId` with raw AMF0 values after the Null.
    void answer(int32_t transactionId, ECommandResponse response, const std::string& values)
    {
        auto sheet = commandSheet(kCommandCallReply);
        setPropertyValue<unsigned>(sheet, PropTransactionId, static_cast<unsigned>(transactionId));
        setPropertyValue<int>(sheet, PropCommandResponse, response);
        setPropertyValue<std::shared_ptr<IByteBuffer>>(sheet, PropUserArguments, input(values));
        sendBuilt(sheet);
    }
    // A call to the client; with `observer` the client's answer goes to it.
    void callClient(const std::string& name, const std::string& values, std::shared_ptr<IResultObserver> observer)
    {
        auto sheet = commandSheet(kCommandCall);
        setPropertyValue<std::string>(sheet, PropCommandName, name);
        setPropertyValue<unsigned>(sheet, PropMessageStreamId, 0u);
        if (observer) {
            setPropertyValue<bool>(sheet, PropExpectsResult, true);
        }
        if (!values.empty()) {
            setPropertyValue<std::shared_ptr<IByteBuffer>>(sheet, PropUserArguments, input(values));
        }
        auto message = m_interpreter->CreateCommandMessage(ProtocolRtmp, sheet);
        if (observer) {
            m_interpreter->registerResultObserver(message, observer);
        }
        sendRaw(message);
    }
    // A message of `type` with exactly these payload bytes on message stream `streamId`.
    void sendBytes(unsigned type, const std::string& payload, unsigned streamId = 0, unsigned timestamp = 0)
    {
        auto sheet = createPropertySheet();
        setPropertyValue<std::shared_ptr<IByteBuffer>>(sheet, PropPayload, input(payload));
        setPropertyValue<char>(sheet, PropMessageType, static_cast<char>(type));
        setPropertyValue<unsigned>(sheet, PropMessageStreamId, streamId);
        setPropertyValue<unsigned>(sheet, PropMessageLength, static_cast<unsigned>(payload.size()));
        setPropertyValue<unsigned>(sheet, PropTimestamp, timestamp);
        sendRaw(createRtmpMessage(sheet));
    }
    // The commands the client sends on message stream `streamId` reach the script too.
    void hearStream(int32_t streamId)
    {
        if (auto channel = accepted()) {
            interpreterOf(channel->protocolStack())->registerStream(streamId, m_interpreter);
        }
    }

private:
    static std::shared_ptr<IPropertySheet> commandSheet(ECommandMessageType kind)
    {
        auto sheet = createPropertySheet();
        setPropertyValue<char>(sheet, PropMessageType, static_cast<char>(Amf0Command));
        setPropertyValue<int>(sheet, PropCommandType, kind);
        return sheet;
    }
    void sendBuilt(const std::shared_ptr<IPropertySheet>& sheet)
    {
        sendRaw(m_interpreter->CreateCommandMessage(ProtocolRtmp, sheet));
    }
    void sendRaw(const std::shared_ptr<IMessage>& message)
    {
        if (auto channel = accepted()) {
            // Refused only while a test has the process's unsent bound lowered on purpose.
            static_cast<void>(channel->send(message, PriorityControl));
        }
    }

    Script m_script;
    std::shared_ptr<LoopbackRtmpListener> m_listener;
    std::shared_ptr<Interpreter> m_interpreter;
    std::mutex m_mutex;
    std::shared_ptr<Channel> m_accepted;
    std::vector<std::string> m_received;
};

} // namespace NsTest
