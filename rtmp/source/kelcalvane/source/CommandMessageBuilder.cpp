// Every outgoing message of the application layer, built from a property sheet that describes
// it: commands (type 20) by their kind (property 28), media and data messages (types 8, 9, 18)
// and shared-object messages (type 19).

#include "rtmp/CommandInterpreter.h"

#include "rtmp/Amf.h"
#include "rtmp/CommandMessageBody.h"
#include "rtmp/Logger.h"
#include "rtmp/ProtocolManager.h"
#include "rtmp/RtmpMessage.h"
#include "rtmp/SharedObjectMessage.h"
#include "rtmp/UserArguments.h"

namespace {

using NsKelCalvane::NsAmf::TAmfObject;
using NsKelCalvane::NsAmf::TAmfObjectPtr;

// Wraps a string (and, below, a double) as the property values stored in AMF objects.
std::shared_ptr<IPropertyValue> text(const std::string& value)
{
    return makePropertyValue<std::string>(value);
}

std::shared_ptr<IPropertyValue> number(double value)
{
    return makePropertyValue<double>(value);
}

// Null when the description has no PropUserArguments, so the command then carries no argument
// bytes.
std::shared_ptr<IByteBuffer> argumentsOf(const std::shared_ptr<IPropertySheet>& description)
{
    return hasProperty(description, PropUserArguments)
               ? getPropertyValue<std::shared_ptr<IByteBuffer>>(description, PropUserArguments)
               : nullptr;
}

unsigned streamIdOf(const std::shared_ptr<IPropertySheet>& description)
{
    return getPropertyValue<unsigned>(description, PropMessageStreamId);
}

// The fixed fields are added first and in this order. Extras are appended after them in their own
// order. Only when extras are absent or empty does the object get an empty flashVer entry.
TAmfObjectPtr connectObject(const std::shared_ptr<IPropertySheet>& description)
{
    auto object = std::make_shared<TAmfObject>();
    object->emplace_back("app", text(getPropertyValue<std::string>(description, PropApp)));
    object->emplace_back("tcUrl", text(getPropertyValue<std::string>(description, PropTcUrl)));
    object->emplace_back("type", text("nonprivate"));
    object->emplace_back("audioCodecs", number(getPropertyValue<int>(description, PropAudioCodecs)));
    object->emplace_back("videoCodecs", number(getPropertyValue<int>(description, PropVideoCodecs)));
    object->emplace_back("swfUrl", text(getPropertyValue<std::string>(description, PropSwfUrl)));
    object->emplace_back("objectEncoding", number(getPropertyValue<int>(description, PropObjectEncoding)));
    TAmfObjectPtr extras;
    if (hasProperty(description, PropConnectExtras)) {
        extras = getPropertyValue<TAmfObjectPtr>(description, PropConnectExtras);
    }
    if (extras && !extras->empty()) {
        object->insert(object->end(), extras->begin(), extras->end());
    } else {
        object->emplace_back("flashVer", text(""));
    }
    return object;
}

// The server side's answer to a connect command: its properties object (accepted only) and
// its information object, as the single argument.
void connectAnswer(const std::shared_ptr<IPropertySheet>& description, CommandFormat& command)
{
    // The reason picks the code and description text; the response picks the command name, the
    // level and whether a properties object is sent.
    const int response = getPropertyValue<int>(description, PropCommandResponse);
    const int reason = getPropertyValue<int>(description, PropConnectResult);
    std::string code;
    std::string detail;
    switch (reason) {
    case 0: code = "NetConnection.Connect.Success"; detail = "Connection succeeded."; break;
    case 1:
        code = "NetConnection.Connect.Rejected";
        // The reject text embeds the description's virtual host and app names.
        detail = "[ Server.Reject ] : (_defaultRoot_, " + getPropertyValue<std::string>(description, PropVirtualHost) +
                 ") : Application (" + getPropertyValue<std::string>(description, PropApp) + ") is not defined.";
        break;
    case 2: code = "NetConnection.Connect.Rejected"; detail = "Connection failed."; break;
    case 3: code = "NetConnection.Connect.Rejected"; detail = "Invalid object Encoding."; break;
    // Any other reason asserts and leaves code and detail empty, but the answer is still built.
    default: SDK_ASSERT_FAILED(); break;
    }
    // Both result and success responses are named _result; only error is named _error.
    command.m_name = response == kCommandResponseError ? "_error" : "_result";
    // A success response also gets the _result name but no properties object, because only
    // kCommandResponseResult adds one.
    if (response == kCommandResponseResult) {
        command.m_commandObject = std::make_shared<TAmfObject>(TAmfObject{
            {"mode", number(1)}, {"capabilities", number(0)}, {"fmsVer", text("TOLV/2,0,5,20")}});
    }
    auto information = std::make_shared<TAmfObject>();
    information->emplace_back("level", text(response == kCommandResponseError ? "error" : "status"));
    information->emplace_back("code", text(code));
    information->emplace_back("description", text(detail));
    // objectEncoding is reported for every response except error.
    if (response != kCommandResponseError) {
        information->emplace_back("objectEncoding", number(0));
    }
    // The information object is serialised as the only user argument, so it follows the command
    // object in the body.
    auto values = std::make_shared<NsKelCalvane::NsAmf::TUserArguments>();
    values->push_back(makePropertyValue<TAmfObjectPtr>(information));
    command.m_arguments = NsKelCalvane::NsAmf::getSerializedUserArguments(values);
}

// The log line of each kind (kinds without one log nothing).
const char* kindLogText(int kind)
{
    // Connect reply, call reply and receive media have no entry here, so building them is not
    // logged.
    switch (kind) {
    case kCommandConnect: return "[Message Interpreter]: Creating command message 'connect'";
    case kCommandCall: return "[Message Interpreter]: Creating command message 'call'";
    case kCommandPlay: return "[Message Interpreter]: Creating command message 'play'";
    case kCommandPublish: return "[Message Interpreter]: Creating command message 'publish'";
    case kCommandPause: return "[Message Interpreter]: Creating command message 'pause'";
    case kCommandSeek: return "[Message Interpreter]: Creating command message 'seek'";
    case kCommandClose: return "[Message Interpreter]: Creating command message 'close'";
    case kCommandCloseStream: return "[Message Interpreter]: Creating command message 'closestream'";
    case kCommandDeleteStream: return "[Message Interpreter]: Creating command message 'deletestream'";
    default: return nullptr;
    }
}

// Kinds returning an empty name here (connect, call, the replies, receive media) get their name
// set in CreateCommandMessage's switch.
const char* fixedCommandName(int kind)
{
    switch (kind) {
    case kCommandPlay: return "play";
    case kCommandPublish: return "publish";
    case kCommandPause: return "pause";
    case kCommandSeek: return "seek";
    case kCommandClose: return "close";
    case kCommandCloseStream: return "closeStream";
    case kCommandDeleteStream: return "deleteStream";
    default: return "";
    }
}

// Wraps a payload in a protocol message. A null payload gives a length of 0, and the type is
// stored as a char property.
std::shared_ptr<IMessage> buildMessage(EProtocolId protocol, unsigned type, unsigned streamId, unsigned timestamp,
                                       const std::shared_ptr<IByteBuffer>& payload)
{
    auto header = createPropertySheet();
    setPropertyValue<unsigned>(header, PropMessageLength, payload ? payload->getSize() : 0);
    setPropertyValue<std::shared_ptr<IByteBuffer>>(header, PropPayload, payload);
    setPropertyValue<char>(header, PropMessageType, static_cast<char>(type));
    setPropertyValue<unsigned>(header, PropMessageStreamId, streamId);
    setPropertyValue<unsigned>(header, PropTimestamp, timestamp);
    return ProtocolManager::CreateProtocolMessage(protocol, header);
}

} // namespace

std::shared_ptr<IMessage> Interpreter::CreateCommandMessage(EProtocolId protocol,
                                                            std::shared_ptr<IPropertySheet> description)
{
    // The char is widened through uint8_t so a high value does not go negative. A stored char of
    // -1 becomes 255, not a sign-extended 0xFFFFFFFF.
    const unsigned type = static_cast<uint8_t>(getPropertyValue<char>(description, PropMessageType));
    switch (type) {
    case Audio:
    case Video:
    case Amf0Data:
        // Audio, video and AMF0 data are passed through with the description's own stream id,
        // timestamp and payload.
        return buildMessage(protocol, type, streamIdOf(description),
                            getPropertyValue<unsigned>(description, PropTimestamp),
                            getPropertyValue<std::shared_ptr<IByteBuffer>>(description, PropPayload));
    // Shared-object messages always go on stream 0 with timestamp 0, and their body is the
    // serialised container.
    case Amf0SharedObject: {
        auto container = getPropertyValue<std::shared_ptr<ContainerCommand>>(description, PropSharedObjectEvents);
        return buildMessage(protocol, type, 0, 0, NsKelCalvane::serializeContainerCommand(container));
    }
    case Amf0Command: break;
    // Any other message type, including AMF3 ones, builds nothing.
    default: return nullptr;
    }

    const int kind = getPropertyValue<int>(description, PropCommandType);
    // Kinds outside the connect to deleteStream range assert and produce no message.
    if (kind < kCommandConnect || kind > kCommandDeleteStream) {
        SDK_ASSERT_FAILED();
        return nullptr;
    }
    if (const char* line = kindLogText(kind)) {
        SDK_LOG(NsCommon::LogTrace, "%s", line);
    }
    // Starts from the fixed name, id 0, no object and no arguments; each case below overrides only
    // what its kind needs.
    CommandFormat command(fixedCommandName(kind), 0, nullptr, nullptr);
    unsigned streamId = 0;
    // Marks whether the message gets PropTransactionId, which registerResultObserver later reads
    // to match the answer.
    bool marksTransaction = true;
    switch (kind) {
    case kCommandConnect:
        command.m_name = "connect";
        // Connect always uses transaction id 1.
        command.m_transactionId = 1;
        command.m_commandObject = connectObject(description);
        command.m_arguments = argumentsOf(description);
        break;
    case kCommandConnectReply:
        command.m_transactionId = 1;
        connectAnswer(description, command);
        break;
    case kCommandCall:
        command.m_name = getPropertyValue<std::string>(description, PropCommandName);
        // A call takes a fresh id from nextTransactionId only when a result is expected. Otherwise
        // it sends 0, which is still recorded on the message.
        command.m_transactionId = hasProperty(description, PropExpectsResult) ? static_cast<int32_t>(nextTransactionId()) : 0;
        command.m_arguments = argumentsOf(description);
        streamId = streamIdOf(description);
        break;
    case kCommandCallReply:
        command.m_name = getPropertyValue<int>(description, PropCommandResponse) == kCommandResponseResult ? "_result"
                                                                                                          : "_error";
        // A reply echoes the transaction id of the call it answers and is sent on stream 0.
        command.m_transactionId = static_cast<int32_t>(getPropertyValue<unsigned>(description, PropTransactionId));
        command.m_arguments = argumentsOf(description);
        break;
    case kCommandReceiveMedia:
        // Receive media takes its name from the description, then shares play's handling of
        // arguments and stream id.
        command.m_name = getPropertyValue<std::string>(description, PropCommandName);
        [[fallthrough]];
    case kCommandPlay:
    case kCommandPublish:
    case kCommandPause:
    case kCommandSeek:
        command.m_arguments = argumentsOf(description);
        streamId = streamIdOf(description);
        marksTransaction = false;
        break;
    // Close is sent on stream 0 with no arguments.
    case kCommandClose: marksTransaction = false; break;
    default: // closeStream, deleteStream
        streamId = streamIdOf(description);
        marksTransaction = false;
        break;
    }
    // Every command is built with timestamp 0.
    auto message = buildMessage(protocol, Amf0Command, streamId, 0, NsKelCalvane::serializeCommandFormat(command));
    // Only connect, call and the two replies reach here with marksTransaction still true.
    if (message && marksTransaction) {
        setPropertyValue<unsigned>(message, PropTransactionId, static_cast<unsigned>(command.m_transactionId));
    }
    return message;
}
