#pragma once
// A browser for the end-to-end tests that keeps everything it receives: texts as JSON, binary
// messages as parsed media frames; with helpers for the usual requests and waits.

#include "BrowserClient.h"
#include "JsonTesting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace NsBridgeTest {

inline uint32_t readUInt32(const std::string& bytes, size_t at)
{
    return (uint32_t{uint8_t(bytes[at])} << 24) | (uint32_t{uint8_t(bytes[at + 1])} << 16) |
           (uint32_t{uint8_t(bytes[at + 2])} << 8) | uint8_t(bytes[at + 3]);
}

struct Frame {
    uint8_t type = 0;
    uint32_t timestamp = 0;
    std::string streamId;
    int piecesLeft = -1; // -1: no piece count
    std::string payload;
};

inline Frame parseFrame(const std::string& bytes, bool withPieces)
{
    Frame frame;
    frame.type = uint8_t(bytes.at(0));
    frame.timestamp = readUInt32(bytes, 1);
    const uint32_t nameLength = readUInt32(bytes, 5);
    frame.streamId = bytes.substr(9, nameLength);
    size_t at = 9 + nameLength;
    if (withPieces && frame.type == 4) {
        frame.piecesLeft = (uint8_t(bytes.at(at)) << 8) | uint8_t(bytes.at(at + 1));
        at += 2;
    }
    frame.payload = bytes.substr(at);
    return frame;
}

// The video bodies a browser received, pieces put back together (an unfinished last one is left
// out); empty when a piece is missing.
inline std::vector<std::string> reassembled(const std::vector<Frame>& frames, uint32_t pieceSize)
{
    std::vector<std::string> bodies;
    std::string body;
    int expected = -1;
    for (const Frame& frame : frames) {
        if (frame.type != 4) {
            continue;
        }
        EXPECT_LE(frame.payload.size(), pieceSize);
        if (expected >= 0 && frame.piecesLeft != expected) {
            ADD_FAILURE() << "piece count " << frame.piecesLeft << " where " << expected << " was due";
            return {};
        }
        body += frame.payload;
        expected = frame.piecesLeft - 1;
        if (frame.piecesLeft == 0) {
            bodies.push_back(std::move(body));
            body.clear();
            expected = -1;
        }
    }
    return bodies;
}

// A browser that keeps what it receives: texts as JSON, binary messages as frames.
class RecordingBrowser {
public:
    explicit RecordingBrowser(WorkerHarness& harness, bool withPieces = false) : client(harness), m_withPieces(withPieces) {}

    void send(const std::string& text) { client.SendText(text); }
    // Reads until `done` holds for what has arrived; false when the time is up first.
    bool readUntil(const std::function<bool()>& done, std::chrono::seconds timeout = std::chrono::seconds(20))
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            auto message = client.Read(left);
            if (!message) {
                return false;
            }
            if (message->binary) {
                frames.push_back(parseFrame(message->bytes, m_withPieces));
            } else {
                texts.push_back(parseJson(message->bytes));
            }
        }
        return true;
    }
    // The first text from `from` on that `match` accepts, read as needed.
    std::optional<Json::Value> waitForText(const std::function<bool(const Json::Value&)>& match, size_t from = 0)
    {
        std::optional<Json::Value> found;
        readUntil([&] {
            for (size_t i = from; i < texts.size(); ++i) {
                if (match(texts[i])) {
                    found = texts[i];
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    std::optional<Json::Value> waitForMethod(const std::string& type, const std::string& method,
                                             const std::string& code = "", size_t from = 0)
    {
        return waitForText(
            [&](const Json::Value& m) {
                return m["type"].asString() == type && m["method"].asString() == method &&
                       (code.empty() || m["status"]["code"].asString() == code);
            },
            from);
    }
    size_t count(uint8_t type, size_t from = 0) const
    {
        return size_t(std::count_if(frames.begin() + long(from), frames.end(),
                                    [&](const Frame& f) { return f.type == type; }));
    }
    void connect(const std::string& url)
    {
        send(R"({"type":"NCFunc","method":"connect","url":")" + url + "\"}");
        ASSERT_TRUE(waitForMethod("NCSink", "onStatus", "NetConnection.Connect.Success"));
    }
    // Creates stream `id` and waits for the stream's creation status.
    void createStream(const std::string& id)
    {
        const size_t from = texts.size();
        send(R"({"type":"NCFunc","method":"createNetStream","nsId":")" + id + "\"}");
        const auto created = waitForMethod("NsSync", "onStatus", "", from);
        ASSERT_TRUE(created);
        EXPECT_EQ((*created)["nsId"].asString(), id);
    }
    void nsFunc(const std::string& id, const std::string& method, const std::string& members = "")
    {
        send(R"({"type":"NSFunc","nsId":")" + id + R"(","method":")" + method + "\"" +
             (members.empty() ? "" : "," + members) + "}");
    }
    // The answer to "info"; the worker answers in order, so whatever it sent before has been read
    // by then.
    std::optional<Json::Value> info()
    {
        const size_t from = texts.size();
        send(R"({"type":"WSFunc","method":"info"})");
        return waitForText([](const Json::Value& message) { return message["method"].asString() == "info"; }, from);
    }
    // Publishes stream `id` under `name`; whether the server started it.
    bool publish(const std::string& id, const std::string& name)
    {
        const size_t from = texts.size();
        nsFunc(id, "publish", R"("streamName":")" + name + "\"");
        return waitForMethod("NsSync", "onStatus", "NetStream.Publish.Start", from).has_value();
    }

    BrowserClient client;
    std::vector<Json::Value> texts;
    std::vector<Frame> frames;

private:
    bool m_withPieces;
};

} // namespace NsBridgeTest
