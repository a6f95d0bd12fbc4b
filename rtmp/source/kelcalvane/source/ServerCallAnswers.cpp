/*
 * Turns a local answer to a peer's call into a reply on the peer's channel.
 * CustomCmdResultObserver receives an answer already encoded as a block, while RetValue receives
 * either a result block or the four strings of an error. Both pass the reply to sendCallReply with
 * the interpreter, channel, shared dropped-replies episode and transaction id they were built
 * with.
 */
#include "ServerCallAnswers.h"

#include "CallReply.h"

#include "rtmp/Amf.h"
#include "rtmp/UserArguments.h"

CustomCmdResultObserver::CustomCmdResultObserver(std::shared_ptr<Interpreter> interpreter,
                                                 std::shared_ptr<IChannel> channel,
                                                 std::shared_ptr<NsCommon::RefusalEpisode> droppedReplies,
                                                 int32_t transactionId)
    : m_interpreter(std::move(interpreter)),
      m_channel(std::move(channel)),
      m_droppedReplies(std::move(droppedReplies)),
      m_transactionId(transactionId)
{
}

void CustomCmdResultObserver::onResult(ECommandResponse response, const char* data, unsigned length)
{
    auto values = NsKelCalvane::adoptBlock(data, length);
    // Any response other than _result is sent as an error reply.
    NsKelCalvane::sendCallReply(*m_interpreter, *m_channel, *m_droppedReplies, m_transactionId,
                                response == kCommandResponseResult ? kCommandResponseResult : kCommandResponseError,
                                std::move(values));
}

RetValue::RetValue(std::shared_ptr<Interpreter> interpreter, std::shared_ptr<IChannel> channel,
                   std::shared_ptr<NsCommon::RefusalEpisode> droppedReplies, uint32_t transactionId)
    : m_interpreter(std::move(interpreter)),
      m_channel(std::move(channel)),
      m_droppedReplies(std::move(droppedReplies)),
      m_transactionId(transactionId)
{
}

void RetValue::sendResult(char* data, int length)
{
    // A negative length is treated as 0.
    auto values = NsKelCalvane::adoptBlock(data, length > 0 ? static_cast<unsigned>(length) : 0);
    NsKelCalvane::sendCallReply(*m_interpreter, *m_channel, *m_droppedReplies, static_cast<int32_t>(m_transactionId),
                                kCommandResponseResult, std::move(values));
}

void RetValue::sendError(const char* code, const char* level, const char* description, const char* details)
{
    // Null strings become empty strings, so the error object always holds all four members.
    const auto textOf = [](const char* value) { return makePropertyValue<std::string>(value ? value : ""); };
    // The members are code, level, description and details, in that order, and the object is the
    // only argument of the error reply.
    auto information = std::make_shared<NsKelCalvane::NsAmf::TAmfObject>(NsKelCalvane::NsAmf::TAmfObject{
        {"code", textOf(code)}, {"level", textOf(level)}, {"description", textOf(description)},
        {"details", textOf(details)}});
    auto values = std::make_shared<NsKelCalvane::NsAmf::TUserArguments>();
    values->push_back(makePropertyValue<NsKelCalvane::NsAmf::TAmfObjectPtr>(information));
    NsKelCalvane::sendCallReply(*m_interpreter, *m_channel, *m_droppedReplies, static_cast<int32_t>(m_transactionId),
                                kCommandResponseError, NsKelCalvane::NsAmf::getSerializedUserArguments(values));
}
