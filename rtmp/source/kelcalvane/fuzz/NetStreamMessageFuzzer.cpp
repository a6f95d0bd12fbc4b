// Messages of any type and content arriving on a stream that has its id: status, data, media and
// the peer's stream commands reach a sink that takes what it is given; nothing may escape,
// crash or leak.

#include "FuzzSupport.h"
#include "InertDoubles.h"

#include "rtmp/NetStream.h"
#include "rtmp/ResultObserver.h"
#include "rtmp/ProtocolManager.h"
#include "rtmp/RtmpMessage.h"

#include <algorithm>

#include <cstdlib>
#include <cstring>

namespace {

class Sink final : public NsTest::InertNetStreamSink {};

// Keeps the stream's interpreter, so the fuzzer can deliver messages to it.
class SubChannel final : public ISubChannel {
public:
    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId) override { result.reset(); }
    [[nodiscard]] bool send(std::shared_ptr<IMessage>, EMessagePriority) override { return true; }
    bool isClosed() override { return false; }
    void setMessageSink(std::shared_ptr<IMessageSink> sink) override { m_sink = sink; }
    unsigned getPendingCount() override { return 0; }
    bool setStreamId(int streamId) override
    {
        m_streamId = streamId;
        return true;
    }
    int getStreamId() override { return m_streamId; }
    void close() override {}
    void discardPending() override {}
    void unregisterStream() override {}
    EProtocolId getProtocolId() override { return ProtocolRtmp; }
    void sendUserControlEvent(std::shared_ptr<IPropertySheet>) override {}

    std::shared_ptr<IMessageSink> m_sink;
    int m_streamId = 0;
};

const unsigned kTypes[] = {Audio, Video, Amf3Data, Amf3Command, Amf0Data, Amf0Command};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool registered = (registerRtmpProtocols(), true);
    (void)registered;
    if (size < 1) {
        return 0;
    }
    auto subChannel = std::make_shared<SubChannel>();
    auto sink = std::make_shared<Sink>();
    auto stream = createNetStream(subChannel, sink, false);
    // The createStream answer comes from the input as well.
    const size_t answerLength = std::min<size_t>(data[0] % 32, size - 1);
    auto* answer = static_cast<char*>(std::malloc(answerLength ? answerLength : 1));
    std::memcpy(answer, data + 1, answerLength);
    NsCommon::queryAs<IResultObserver>(stream, IID_IResultObserver)
        ->onResult(kCommandResponseResult, answer, static_cast<unsigned>(answerLength));
    subChannel->m_streamId = 1;
    const size_t rest = size - 1 - answerLength;
    if (rest == 0 || !subChannel->m_sink) {
        return 0;
    }
    const uint8_t* body = data + 1 + answerLength;
    auto sheet = createPropertySheet();
    setPropertyValue<std::shared_ptr<IByteBuffer>>(sheet, PropPayload, NsFuzz::bufferOf(body + 1, rest - 1));
    setPropertyValue<char>(sheet, PropMessageType, static_cast<char>(kTypes[body[0] % 6]));
    setPropertyValue<unsigned>(sheet, PropMessageStreamId, 1u);
    setPropertyValue<unsigned>(sheet, PropMessageLength, static_cast<unsigned>(rest - 1));
    setPropertyValue<unsigned>(sheet, PropTimestamp, body[0]);
    subChannel->m_sink->PushMessage(createRtmpMessage(sheet));
    return 0;
}
