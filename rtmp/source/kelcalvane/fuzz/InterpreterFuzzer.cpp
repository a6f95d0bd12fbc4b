// Received messages of any type and content pushed into a command interpreter whose owner and
// result observers take what they are given: nothing may escape, crash or leak.

#include "FuzzSupport.h"

#include "rtmp/CommandInterpreter.h"
#include "rtmp/ProtocolManager.h"
#include "rtmp/RtmpMessage.h"

namespace {

// A single object serves both as the interpreter's message handler and as observer of the prepared
// calls. It frees whatever data it receives and ignores commands, so only the interpreter's own
// handling is exercised.
class Owner final : public IMessageHandler, public IResultObserver {
public:
    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId) override { result.reset(); }
    void onCommand(std::shared_ptr<IInterface>) override {}
    void onData(unsigned, unsigned, const char* data, unsigned) override { std::free(const_cast<char*>(data)); }
    void onResult(ECommandResponse, const char* data, unsigned) override { std::free(const_cast<char*>(data)); }
};

// The first input byte picks one of these eight types by remainder. For example, byte 10 gives 10
// % 8 = 2, which is Amf3Data.
const unsigned kTypes[] = {Audio, Video, Amf3Data, Amf3SharedObject, Amf3Command, Amf0Data, Amf0SharedObject,
                           Amf0Command};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    registerRtmpProtocols();
    auto owner = std::make_shared<Owner>();
    auto interpreter = Interpreter::create(std::static_pointer_cast<IMessageHandler>(owner));
    // Answers to the first calls of a connection find an observer.
    for (int call = 0; call < 3; ++call) {
        auto sheet = createPropertySheet();
        // Each call is described as an AMF0 command on stream 0 that expects a result, so the
        // interpreter keeps its observer waiting for an answer.
        setPropertyValue<char>(sheet, PropMessageType, static_cast<char>(Amf0Command));
        setPropertyValue<int>(sheet, PropCommandType, kCommandCall);
        setPropertyValue<std::string>(sheet, PropCommandName, "call");
        setPropertyValue<unsigned>(sheet, PropMessageStreamId, 0u);
        setPropertyValue<bool>(sheet, PropExpectsResult, true);
        interpreter->registerResultObserver(interpreter->CreateCommandMessage(ProtocolRtmp, sheet),
                                            std::static_pointer_cast<IResultObserver>(owner));
    }
    auto sheet = createPropertySheet();
    // The input after the type byte becomes the payload, split into two chunks at a point chosen
    // by its first byte. The message length is set to the payload's size so that the header and
    // the body agree.
    auto payload = NsFuzz::bufferOf(data + 1, size - 1);
    setPropertyValue<std::shared_ptr<IByteBuffer>>(sheet, PropPayload, payload);
    setPropertyValue<char>(sheet, PropMessageType, static_cast<char>(kTypes[data[0] % std::size(kTypes)]));
    setPropertyValue<unsigned>(sheet, PropMessageStreamId, 0u);
    setPropertyValue<unsigned>(sheet, PropMessageLength, payload->getSize());
    setPropertyValue<unsigned>(sheet, PropTimestamp, 0u);
    interpreter->PushMessage(createRtmpMessage(sheet));
    return 0;
}
