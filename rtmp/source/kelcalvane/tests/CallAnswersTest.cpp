// The plain result handler's adapter and the answers to the server's calls.

#include "CapturingLogger.h"
#include "NetConnectionTesting.h"
#include "OnResultHandlerImpl.h"
#include "ServerCallAnswers.h"

#include <gtest/gtest.h>

using namespace NsTest;

namespace {

// Records what reaches the plain handler. onResult frees the data pointer with std::free, so
// whatever the adapter passes on must be releasable that way.
class RecordingHandler final : public IOnResultHandler {
public:
    void onResult(const char* data, unsigned length) override
    {
        // A null data pointer is recorded as an empty string.
        results.push_back(data ? std::string(data, length) : std::string());
        std::free(const_cast<char*>(data));
    }
    void onError(const char* code, const char* level, const char* description) override
    {
        errors.push_back({code, level, description});
    }

    std::vector<std::string> results;
    std::vector<std::vector<std::string>> errors;
};

// Gives the adapter a fresh copy for each call, since that memory is handed over and later freed.
void answer(OnResultHandlerImpl& adapter, ECommandResponse response, const std::string& bytes)
{
    adapter.onResult(response, mallocCopy(bytes), static_cast<unsigned>(bytes.size()));
}

} // namespace

TEST(OnResultHandlerImpl, ResultsAndErrorsReachThePlainHandler)
{
    ScopedLogger logger(NsCommon::LogError);
    RecordingHandler handler;
    OnResultHandlerImpl adapter(&handler);

    // A result is forwarded as raw bytes, including the leading 05, without being decoded.
    answer(adapter, kCommandResponseResult, hex("05 00 40 08 00 00 00 00 00 00"));
    ASSERT_EQ(handler.results.size(), 1u);
    EXPECT_EQ(handler.results[0], hex("05 00 40 08 00 00 00 00 00 00"));

    // An error is a null command object 05 followed by an information object. The adapter picks
    // level, code and description by name, whatever their order.
    answer(adapter, kCommandResponseError,
           hex("05") + encode(object({{"level", text("error")},
                                      {"code", text("NetConnection.Connect.Rejected")},
                                      {"description", text("Connection failed.")}})));
    // With code given twice the later value wins, and fields that are missing arrive as empty
    // strings.
    answer(adapter, kCommandResponseError, hex("05") + encode(object({{"code", text("A")}, {"code", text("B")}})));
    ASSERT_EQ(handler.errors.size(), 2u);
    EXPECT_EQ(handler.errors[0], (std::vector<std::string>{"NetConnection.Connect.Rejected", "error", "Connection failed."}));
    EXPECT_EQ(handler.errors[1], (std::vector<std::string>{"B", "", ""}));
    EXPECT_EQ(logger->count(), 0u);

    // An error that ends after its command object, an empty one, and a "_success".
    answer(adapter, kCommandResponseError, hex("05"));
    adapter.onResult(kCommandResponseError, nullptr, 0);
    answer(adapter, kCommandResponseSuccess, hex("05"));
    EXPECT_EQ(handler.errors.size(), 2u);
    const auto records = logger->records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].text, "[OnResultHandlerImpl]: Encountered amf deserialization error in onResult while "
                               "parsing error response buffer");
    EXPECT_EQ(records[1].text, records[0].text);
    EXPECT_EQ(records[2].text, "[OnResultHandler]: Invalid Command Response");
}

TEST(ServerCallAnswers, RepliesCarryTheServersTransactionId)
{
    registerRtmpProtocols();
    auto interpreter = Interpreter::create({});
    auto channel = std::make_shared<FakeChannel>();
    auto dropped = std::make_shared<NsCommon::RefusalEpisode>();

    // The trailing 5 is the server's transaction id, which every reply from this object repeats.
    RetValue legacy(interpreter, channel, dropped, 5);
    // The four strings become code, level, description and details of an information object,
    // written after a null command object.
    legacy.sendError("a", "b", "c", "d");
    auto sent = channel->lastSent();
    EXPECT_EQ(sent.priority, PriorityData);
    EXPECT_EQ(toHex(payloadOf(sent.message)),
              toHex(commandBody("_error", 5, nullptr,
                                encode(object({{"code", text("a")}, {"level", text("b")}, {"description", text("c")},
                                               {"details", text("d")}})))));
    // A result with no values is just the name, the id and the null command object.
    legacy.sendResult(mallocCopy(""), 0);
    EXPECT_EQ(toHex(payloadOf(channel->lastSent().message)), toHex(commandBody("_result", 5, nullptr)));

    CustomCmdResultObserver current(interpreter, channel, dropped, 7);
    const std::string values = encode(std::string("done"));
    current.onResult(kCommandResponseResult, mallocCopy(values), static_cast<unsigned>(values.size()));
    EXPECT_EQ(payloadOf(channel->lastSent().message), commandBody("_result", 7, nullptr, values));
    // A "_success" answer goes out as "_error" with no values, on message stream 0.
    current.onResult(kCommandResponseSuccess, nullptr, 0);
    EXPECT_EQ(payloadOf(channel->lastSent().message), commandBody("_error", 7, nullptr));
    EXPECT_EQ(getPropertyValue<unsigned>(channel->lastSent().message, PropMessageStreamId), 0u);
    // Four replies in all: two from each answer object.
    EXPECT_EQ(channel->sent().size(), 4u);
}
