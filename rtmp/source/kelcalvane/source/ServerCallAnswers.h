#pragma once
// The answer handles a connection gives its sink with a call from the server: the observer
// of the current sink style and the older reply handle. Each answer sends one reply.

#include "RefusalEpisode.h"
#include "rtmp/Channel.h"
#include "rtmp/CommandInterpreter.h"
#include "rtmp/ResultObserver.h"

#include <memory>

// Holds the interpreter and the channel strongly: an answer kept by the sink can still be sent.
// `droppedReplies` counts the connection's replies refused in a row (see sendCallReply).
class CustomCmdResultObserver final : public IResultObserver {
public:
    CustomCmdResultObserver(std::shared_ptr<Interpreter> interpreter, std::shared_ptr<IChannel> channel,
                            std::shared_ptr<NsCommon::RefusalEpisode> droppedReplies, int32_t transactionId);

    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId) override { result.reset(); }
    // Response 1 sends "_result", any other "_error", with the AMF0 values in `data` (a malloc
    // block taken over).
    void onResult(ECommandResponse response, const char* data, unsigned length) override;

private:
    std::shared_ptr<Interpreter> m_interpreter;
    std::shared_ptr<IChannel> m_channel;
    std::shared_ptr<NsCommon::RefusalEpisode> m_droppedReplies;
    int32_t m_transactionId;
};

class RetValue final : public IRetValue {
public:
    RetValue(std::shared_ptr<Interpreter> interpreter, std::shared_ptr<IChannel> channel,
             std::shared_ptr<NsCommon::RefusalEpisode> droppedReplies, uint32_t transactionId);

    void sendResult(char* data, int length) override;
    void sendError(const char* code, const char* level, const char* description, const char* details) override;

private:
    std::shared_ptr<Interpreter> m_interpreter;
    std::shared_ptr<IChannel> m_channel;
    std::shared_ptr<NsCommon::RefusalEpisode> m_droppedReplies;
    uint32_t m_transactionId;
};
