// Decoding of received messages and routing of call answers.

#include "CapturingLogger.h"
#include "NetConnectionTesting.h"

#include <gtest/gtest.h>

using namespace NsTest;

namespace {

// Records every command and data block the interpreter delivers; with throwOnCommand set,
// onCommand throws only after recording, so a failed delivery still shows up in commands.
class RecordingHandler final : public IMessageHandler, public std::enable_shared_from_this<RecordingHandler> {
public:
    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId) override { result.reset(); }
    void onCommand(std::shared_ptr<IInterface> command) override
    {
        commands.push_back(command);
        if (throwOnCommand) {
            throw Exception(19);
        }
    }
    void onData(unsigned timestamp, unsigned type, const char* data, unsigned length) override
    {
        // The block is copied before being freed; a null block is recorded as an empty string, so
        // empty payloads compare equal to "".
        data_.push_back({timestamp, type, data ? std::string(data, length) : std::string()});
        std::free(const_cast<char*>(data));
    }

    struct Data {
        unsigned timestamp;
        unsigned type;
        std::string bytes;
    };
    std::vector<std::shared_ptr<IInterface>> commands;
    std::vector<Data> data_;
    bool throwOnCommand = false;
};

struct InterpreterFixture : ::testing::Test {
    void SetUp() override { registerRtmpProtocols(); }

    // The interpreter is built from this handler when the fixture is constructed, and every
    // delivered command or block lands in it.
    std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
    std::shared_ptr<Interpreter> interpreter = Interpreter::create(handler);

    void push(unsigned type, const std::string& payload, unsigned timestamp = 0)
    {
        // Each payload arrives as a received message of the given type and timestamp, the
        // timestamp defaulting to 0.
        interpreter->PushMessage(receivedMessage(type, payload, 0, timestamp));
    }

    // Registers `observer` for the next call that expects a result; its transaction id.
    unsigned expectAnswer(const std::shared_ptr<IResultObserver>& observer,
                          std::shared_ptr<IResultObserver> keepAlive = nullptr)
    {
        // The sheet describes an AMF0 call that expects a result; registerResultObserver returns
        // the transaction id the answer must carry, 2 for the first call. keepAlive, when set, is
        // a strong reference held by the registration; without it the registration does not keep
        // the observer alive, as ReleasedObserversHearNothing checks.
        auto sheet = createPropertySheet();
        setPropertyValue<char>(sheet, PropMessageType, static_cast<char>(Amf0Command));
        setPropertyValue<int>(sheet, PropCommandType, kCommandCall);
        setPropertyValue<std::string>(sheet, PropCommandName, "call");
        setPropertyValue<unsigned>(sheet, PropMessageStreamId, 0u);
        setPropertyValue<bool>(sheet, PropExpectsResult, true);
        auto message = interpreter->CreateCommandMessage(ProtocolRtmp, sheet);
        return interpreter->registerResultObserver(message, observer, std::move(keepAlive));
    }

    std::shared_ptr<CommandFormat> lastCommand()
    {
        // Null when nothing has arrived or when the last delivery is not a CommandFormat, such as
        // a shared-object container.
        return handler->commands.empty() ? nullptr
                                         : NsCommon::queryAs<CommandFormat>(handler->commands.back(), IID_CommandFormat);
    }
};

} // namespace

TEST_F(InterpreterFixture, CommandsReachTheOwnerAsRecords)
{
    const auto status = object({{"code", text("NetStream.Play.Start")}});
    push(Amf0Command, commandBody("onStatus", 0, nullptr, encode(status)));
    auto command = lastCommand();
    ASSERT_TRUE(command);
    EXPECT_EQ(command->m_name, "onStatus");
    EXPECT_EQ(command->m_transactionId, 0);
    EXPECT_FALSE(command->m_commandObject);
    ASSERT_TRUE(command->m_arguments);
    // Arguments stay encoded: the first byte is the type marker of the status object, not a
    // decoded value.
    EXPECT_EQ(contentOf(command->m_arguments)[0], '\x03');

    // An AMF3 command is the same body after one leading byte.
    push(Amf3Command, hex("00") + commandBody("doIt", 7, object({{"a", number(1)}})));
    command = lastCommand();
    ASSERT_TRUE(command);
    EXPECT_EQ(command->m_name, "doIt");
    EXPECT_EQ(command->m_transactionId, 7);
    ASSERT_TRUE(command->m_commandObject);
    EXPECT_EQ(command->m_commandObject->at(0).first, "a");
    // With nothing after the command object, arguments are null rather than an empty block.
    EXPECT_FALSE(command->m_arguments);
}

TEST_F(InterpreterFixture, AnswersReachTheirObserverOnce)
{
    // Capturing at LogAssert level catches the one record logged for an answer whose id has no
    // entry.
    ScopedLogger logger(NsCommon::LogAssert);
    auto observer = std::make_shared<RecordingResultObserver>();
    const unsigned id = expectAnswer(observer);
    EXPECT_EQ(id, 2u);
    const std::string rest = hex("05 00 40 08 00 00 00 00 00 00");
    // An answer is the response name, the id as a number, then any bytes; the observer receives
    // those trailing bytes unchanged as its data.
    push(Amf0Command, encode(std::string("_result")) + encode(2.0) + rest);
    ASSERT_EQ(observer->answers().size(), 1u);
    EXPECT_EQ(observer->answers()[0].response, kCommandResponseResult);
    EXPECT_EQ(observer->answers()[0].data, rest);
    EXPECT_TRUE(logger->records().empty());

    // A second answer for the same id has no entry left.
    push(Amf0Command, encode(std::string("_result")) + encode(2.0) + rest);
    EXPECT_EQ(observer->answers().size(), 1u);
    EXPECT_EQ(logger->count(), 1u);

    const unsigned next = expectAnswer(observer);
    // With no bytes after the id the data is empty; answers go to observers only, never to the
    // handler as commands.
    push(Amf0Command, encode(std::string("_success")) + encode(static_cast<double>(next)));
    ASSERT_EQ(observer->answers().size(), 2u);
    EXPECT_EQ(observer->answers()[1].response, kCommandResponseSuccess);
    EXPECT_EQ(observer->answers()[1].data, "");
    EXPECT_TRUE(handler->commands.empty());
}

TEST_F(InterpreterFixture, ReleasedObserversHearNothing)
{
    ScopedLogger logger(NsCommon::LogAssert);
    auto observer = std::make_shared<RecordingResultObserver>();
    const unsigned id = expectAnswer(observer);
    std::weak_ptr<RecordingResultObserver> gone = observer;
    // Once this pointer is reset the observer is gone, so its answer finds it expired; the entry
    // is still consumed, and the second answer logs a missing entry.
    observer.reset();
    push(Amf0Command, encode(std::string("_result")) + encode(static_cast<double>(id)) + hex("05"));
    push(Amf0Command, encode(std::string("_error")) + encode(static_cast<double>(id)) + hex("05"));
    EXPECT_TRUE(gone.expired());
    EXPECT_EQ(logger->count(), 1u); // the first answer took the entry: the second has none

    // An observer kept alive by its registration lives until its answer ...
    auto kept = std::make_shared<RecordingResultObserver>();
    std::weak_ptr<RecordingResultObserver> keptWeak = kept;
    const unsigned keptId = expectAnswer(kept, kept);
    kept.reset();
    // The keepAlive reference alone keeps the object alive after the test's own pointer is reset;
    // delivering the answer drops it.
    ASSERT_FALSE(keptWeak.expired());
    push(Amf0Command, encode(std::string("_result")) + encode(static_cast<double>(keptId)) + hex("05"));
    EXPECT_TRUE(keptWeak.expired());

    // ... or until the registrations are released.
    auto waiting = std::make_shared<RecordingResultObserver>();
    std::weak_ptr<RecordingResultObserver> waitingWeak = waiting;
    expectAnswer(waiting, waiting);
    waiting.reset();
    // Releasing all registrations drops their keepAlive references without any answer arriving.
    interpreter->releaseResultObservers();
    EXPECT_TRUE(waitingWeak.expired());
}

TEST_F(InterpreterFixture, DataAndMediaGoToTheOwnerAsBlocks)
{
    // Of these six pushes only the first data message, the audio and the empty video reach the
    // handler, in that order; the data message starting 11, the user control event and type 22 are
    // not delivered.
    push(Amf3Data, hex("00 02 00 03") + "abc", 40);
    push(Amf3Data, hex("11 02 00 03") + "abc");
    push(Audio, "\xAF\x01" "sound", 41);
    push(Video, "", 42);
    push(UserControl, hex("00 06 00 00 00 01"));
    push(22, "abc");
    ASSERT_EQ(handler->data_.size(), 3u);
    EXPECT_EQ(handler->data_[0].type, 15u);
    // The data block keeps its whole payload, leading byte included, along with its timestamp.
    EXPECT_EQ(handler->data_[0].bytes, hex("00 02 00 03") + "abc");
    EXPECT_EQ(handler->data_[0].timestamp, 40u);
    EXPECT_EQ(handler->data_[1].type, 8u);
    EXPECT_EQ(handler->data_[2].bytes, "");
    EXPECT_TRUE(handler->commands.empty());
}

TEST_F(InterpreterFixture, SharedObjectMessagesBecomeContainers)
{
    // Name "so", version 1, flags 2, reserved 0, one Clear event without data.
    push(Amf0SharedObject, hex("00 02") + "so" + hex("00 00 00 01 00 00 00 02 00 00 00 00 08 00 00 00 00"));
    // A shared-object message reaches onCommand as a ContainerCommand, with its events held as
    // (type, sheet) pairs.
    ASSERT_EQ(handler->commands.size(), 1u);
    auto container = NsCommon::queryAs<ContainerCommand>(handler->commands[0], IID_ContainerCommand);
    ASSERT_TRUE(container);
    EXPECT_EQ(container->m_name, "so");
    EXPECT_EQ(container->m_flags, 2);
    ASSERT_EQ(container->m_events.size(), 1u);
    EXPECT_EQ(container->m_events[0].first, kSharedObjectEvent_Clear);
}

namespace {
// `depth` objects, each the only member "a" of the one before, never closed.
std::string nestedObjects(int depth)
{
    // Each level is a member key followed by the start of another object, and no object is ever
    // closed, so reading must stop on the depth limit or at the end of input.
    std::string bytes;
    for (int level = 0; level < depth; ++level) {
        bytes += hex("00 01 61 03");
    }
    return bytes;
}
} // namespace

TEST_F(InterpreterFixture, MalformedMessagesAreDroppedOneByOne)
{
    ScopedLogger logger(NsCommon::LogError);
    // The valid body pushed after each hostile one shows that a failed message leaves no state
    // behind to spoil the next.
    const std::string valid = commandBody("ok", 0, nullptr);
    const std::vector<std::pair<unsigned, std::string>> hostile = {
        {Amf0Command, ""},
        {Amf3Command, ""},
        {Amf3Command, hex("00")},
        {Amf0Command, hex("00 40 00 00 00 00 00 00 00")},        // a number where the name belongs
        {Amf0Command, hex("02 00 08") + "cut"},                  // name cut short
        {Amf0Command, encode(std::string("x")) + hex("00 40")},  // transaction id cut short
        {Amf0Command, encode(std::string("x")) + encode(1.0) + hex("03 00 01")}, // object cut short
        {Amf0Command, encode(std::string("x")) + encode(1.0) + hex("02 00 01 61")}, // not an object
        {Amf0Command, encode(std::string("x")) + encode(1.0) + hex("03") + nestedObjects(200)}, // too deep
        {Amf0SharedObject, hex("00 05") + "so"},
        {Amf3SharedObject, hex("01")},
    };
    for (const auto& [type, payload] : hostile) {
        push(type, payload);
        push(Amf0Command, valid);
    }
    // One command per pair, all named ok: every hostile message is dropped without delivering
    // anything.
    EXPECT_EQ(handler->commands.size(), hostile.size());
    for (const auto& command : handler->commands) {
        EXPECT_EQ(NsCommon::queryAs<CommandFormat>(command, IID_CommandFormat)->m_name, "ok");
    }
}

TEST_F(InterpreterFixture, AFailingReceiverLosesOnlyItsMessage)
{
    ScopedLogger logger(NsCommon::LogError);
    // The exception escaping onCommand is caught inside PushMessage and logged with its code, 19
    // here; the command was recorded before the throw, so it still counts.
    handler->throwOnCommand = true;
    push(Amf0Command, commandBody("first", 0, nullptr));
    handler->throwOnCommand = false;
    push(Amf0Command, commandBody("second", 0, nullptr));
    EXPECT_EQ(handler->commands.size(), 2u);
    EXPECT_EQ(lastCommand()->m_name, "second");
    ASSERT_GE(logger->count(), 1u);
    EXPECT_EQ(logger->records()[0].text, "[Interpreter]: Exception 19 encountered in PushMessage");

    // An observer that throws loses its answer; the next answer is delivered.
    auto observer = std::make_shared<RecordingResultObserver>();
    // The hook throws during delivery; the next registration and answer must still work
    // afterwards.
    observer->onAnswer = [](ECommandResponse) { throw std::runtime_error("observer failed"); };
    push(Amf0Command, encode(std::string("_result")) + encode(static_cast<double>(expectAnswer(observer))));
    observer->onAnswer = nullptr;
    // expectAnswer runs before push, so each answer carries the id of a fresh registration.
    push(Amf0Command, encode(std::string("_result")) + encode(static_cast<double>(expectAnswer(observer))));
    EXPECT_EQ(observer->answers().size(), 2u);
}
