// The bytes of the messages the command layer builds.

#include "CapturingLogger.h"
#include "NetConnectionTesting.h"

#include <gtest/gtest.h>

using namespace NsTest;

namespace {

// Starts a sheet as an AMF0 command of the given kind, and each test then adds the properties that
// kind reads.
std::shared_ptr<IPropertySheet> commandSheet(ECommandMessageType kind)
{
    auto sheet = createPropertySheet();
    setPropertyValue<char>(sheet, PropMessageType, static_cast<char>(Amf0Command));
    setPropertyValue<int>(sheet, PropCommandType, kind);
    return sheet;
}

// Registers the RTMP protocols before every build, so no test depends on another having run first.
// The registration is thus called many times over.
std::shared_ptr<IMessage> build(const std::shared_ptr<Interpreter>& interpreter,
                                const std::shared_ptr<IPropertySheet>& sheet)
{
    registerRtmpProtocols();
    return interpreter->CreateCommandMessage(ProtocolRtmp, sheet);
}

// Reads a numeric header field back from a built message.
unsigned field(const std::shared_ptr<IMessage>& message, EPropertyId id)
{
    return getPropertyValue<unsigned>(message, id);
}

} // namespace

TEST(CommandMessage, CallsWithAndWithoutResultObserver)
{
    auto interpreter = Interpreter::create({});
    auto call = commandSheet(kCommandCall);
    setPropertyValue<std::string>(call, PropCommandName, "ping");
    setPropertyValue<unsigned>(call, PropMessageStreamId, 0u);
    // Without PropExpectsResult the transaction id is 0, written as the double 0.0 and followed by
    // the null command object 05.
    auto withoutObserver = build(interpreter, call);
    EXPECT_EQ(toHex(payloadOf(withoutObserver)), "02 00 04 70 69 6E 67 00 00 00 00 00 00 00 00 00 05");
    EXPECT_EQ(field(withoutObserver, PropTransactionId), 0u);

    setPropertyValue<bool>(call, PropExpectsResult, true);
    // Asking for a result draws the next id from the interpreter: 2 on this first call, 3 on the
    // next, and 4 for the build with arguments below.
    auto first = build(interpreter, call);
    EXPECT_EQ(toHex(payloadOf(first)), "02 00 04 70 69 6E 67 00 40 00 00 00 00 00 00 00 05");
    EXPECT_EQ(field(first, PropTransactionId), 2u);
    EXPECT_EQ(getPropertyValue<char>(first, PropMessageType), static_cast<char>(Amf0Command));
    EXPECT_EQ(field(first, PropMessageStreamId), 0u);
    EXPECT_EQ(field(first, PropTimestamp), 0u);
    EXPECT_EQ(field(build(interpreter, call), PropTransactionId), 3u);

    // User arguments are appended as given after the null command object, and the stream id moves
    // into the message header.
    setPropertyValue<std::shared_ptr<IByteBuffer>>(call, PropUserArguments, input(encode(1.0)));
    setPropertyValue<unsigned>(call, PropMessageStreamId, 5u);
    auto withArguments = build(interpreter, call);
    EXPECT_EQ(payloadOf(withArguments), encode(std::string("ping")) + encode(4.0) + hex("05") + encode(1.0));
    EXPECT_EQ(field(withArguments, PropMessageStreamId), 5u);
}

TEST(CommandMessage, ConnectCommandObjectInOrder)
{
    auto interpreter = Interpreter::create({});
    auto connect = commandSheet(kCommandConnect);
    setPropertyValue<std::string>(connect, PropApp, "app/inst");
    setPropertyValue<std::string>(connect, PropTcUrl, "rtmp://host/app/inst");
    setPropertyValue<int>(connect, PropAudioCodecs, 261631);
    setPropertyValue<int>(connect, PropVideoCodecs, 255);
    setPropertyValue<std::string>(connect, PropSwfUrl, "");
    setPropertyValue<int>(connect, PropObjectEncoding, 0);
    setPropertyValue<std::shared_ptr<IByteBuffer>>(connect, PropUserArguments, input(encode(std::string("ticket"))));

    // The command object holds app, tcUrl, type, audioCodecs, videoCodecs, swfUrl and
    // objectEncoding in this fixed order, with integers written as doubles. Next comes the tail
    // supplied by each case, then the end marker 00 00 09.
    const auto commandObject = [](const std::string& tail) {
        return hex("03") + encode(std::string("app"), false) + encode(std::string("app/inst")) +
               encode(std::string("tcUrl"), false) + encode(std::string("rtmp://host/app/inst")) +
               encode(std::string("type"), false) + encode(std::string("nonprivate")) +
               encode(std::string("audioCodecs"), false) + encode(261631.0) +
               encode(std::string("videoCodecs"), false) + encode(255.0) + encode(std::string("swfUrl"), false) +
               encode(std::string("")) + encode(std::string("objectEncoding"), false) + encode(0.0) + tail +
               hex("00 00 09");
    };
    // Connect carries the transaction id 1, the double 3F F0 ..., in both builds.
    const std::string head = hex("02 00 07") + "connect" + hex("00 3F F0 00 00 00 00 00 00");

    // Without headers: "flashVer" with an empty text closes the object.
    auto bare = build(interpreter, connect);
    EXPECT_EQ(toHex(payloadOf(bare)),
              toHex(head + commandObject(encode(std::string("flashVer"), false) + encode(std::string(""))) +
                    encode(std::string("ticket"))));
    EXPECT_EQ(field(bare, PropTransactionId), 1u);

    // The extras put their flashVer in place of the empty one and follow it with their other
    // members in the order given. All of this stays before the end marker and the user arguments.
    setPropertyValue<TAmfObjectPtr>(connect, PropConnectExtras,
                                    object({{"flashVer", text("VRMX Calvane (compatible; ZPK/1.0)")}, {"x", text("y")}}));
    auto withHeaders = build(interpreter, connect);
    EXPECT_EQ(toHex(payloadOf(withHeaders)),
              toHex(head +
                    commandObject(encode(std::string("flashVer"), false) +
                                  encode(std::string("VRMX Calvane (compatible; ZPK/1.0)")) +
                                  encode(std::string("x"), false) + encode(std::string("y"))) +
                    encode(std::string("ticket"))));
}

TEST(CommandMessage, RepliesAndStreamCommands)
{
    auto interpreter = Interpreter::create({});
    struct Case {
        const char* label;
        ECommandMessageType kind;
        int response;
        unsigned streamId;
        std::string payload;
        unsigned expectedStream;
    };
    // PropCommandResponse picks the reply name: 1 gives "_result", while 0 and 2 both give
    // "_error". Stream commands write id 0 whatever the sheet holds, and keep the sheet's stream
    // id in the header.
    const Case cases[] = {
        {"result", kCommandCallReply, 1, 0, encode(std::string("_result")) + encode(5.0) + hex("05"), 0},
        {"error", kCommandCallReply, 0, 0, encode(std::string("_error")) + encode(5.0) + hex("05"), 0},
        {"success goes out as error", kCommandCallReply, 2, 0,
         encode(std::string("_error")) + encode(5.0) + hex("05"), 0},
        {"closeStream", kCommandCloseStream, 0, 1, hex("02 00 0B") + "closeStream" + hex("00 00 00 00 00 00 00 00 00 05"),
         1},
        {"deleteStream", kCommandDeleteStream, 0, 3, encode(std::string("deleteStream")) + encode(0.0) + hex("05"), 3},
        {"play", kCommandPlay, 0, 2, encode(std::string("play")) + encode(0.0) + hex("05"), 2},
    };
    for (const auto& c : cases) {
        // Tags any failure inside the loop with the case label.
        SCOPED_TRACE(c.label);
        auto sheet = commandSheet(c.kind);
        setPropertyValue<unsigned>(sheet, PropTransactionId, 5u);
        setPropertyValue<int>(sheet, PropCommandResponse, c.response);
        setPropertyValue<unsigned>(sheet, PropMessageStreamId, c.streamId);
        auto message = build(interpreter, sheet);
        ASSERT_TRUE(message);
        EXPECT_EQ(toHex(payloadOf(message)), toHex(c.payload));
        EXPECT_EQ(field(message, PropMessageStreamId), c.expectedStream);
    }
}

TEST(CommandMessage, ConnectReplyOfTheServerSide)
{
    auto interpreter = Interpreter::create({});
    // With response 1 and connect result 0 the reply carries the fixed server properties where a
    // call has its command object, followed by the success information object.
    auto sheet = commandSheet(kCommandConnectReply);
    setPropertyValue<int>(sheet, PropCommandResponse, 1);
    setPropertyValue<int>(sheet, PropConnectResult, 0);
    auto message = build(interpreter, sheet);
    const auto information = object({{"level", text("status")},
                                     {"code", text("NetConnection.Connect.Success")},
                                     {"description", text("Connection succeeded.")},
                                     {"objectEncoding", number(0)}});
    const auto properties =
        object({{"mode", number(1)}, {"capabilities", number(0)}, {"fmsVer", text("TOLV/2,0,5,20")}});
    EXPECT_EQ(toHex(payloadOf(message)), toHex(commandBody("_result", 1, properties, encode(information))));
}

TEST(CommandMessage, MediaDataAndRefusedDescriptions)
{
    ScopedLogger logger(NsCommon::LogAssert);
    auto interpreter = Interpreter::create({});
    auto media = createPropertySheet();
    setPropertyValue<char>(media, PropMessageType, static_cast<char>(Video));
    // A media message copies its payload unchanged, with no AMF wrapper, and takes its stream id
    // and timestamp from the sheet.
    setPropertyValue<std::shared_ptr<IByteBuffer>>(media, PropPayload, input("\x17\x01" "abc"));
    setPropertyValue<unsigned>(media, PropMessageStreamId, 4u);
    setPropertyValue<unsigned>(media, PropTimestamp, 1234u);
    auto video = build(interpreter, media);
    ASSERT_TRUE(video);
    EXPECT_EQ(payloadOf(video), "\x17\x01" "abc");
    EXPECT_EQ(field(video, PropTimestamp), 1234u);
    EXPECT_EQ(field(video, PropMessageStreamId), 4u);

    auto amf3 = createPropertySheet();
    setPropertyValue<char>(amf3, PropMessageType, static_cast<char>(Amf3Command));
    // An AMF3 command is declined without logging, while the unknown command kind 12 is declined
    // with one assertion.
    EXPECT_FALSE(build(interpreter, amf3));
    EXPECT_EQ(logger->count(), 0u);

    EXPECT_FALSE(build(interpreter, commandSheet(static_cast<ECommandMessageType>(12))));
    ASSERT_EQ(logger->count(), 1u);
    EXPECT_EQ(logger->records()[0].level, NsCommon::LogAssert);
}
