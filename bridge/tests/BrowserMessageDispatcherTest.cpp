// The dispatcher of browser messages: every call on one thread, each browser's messages one at a
// time in their order, browsers in turn (a browser with a backlog does not hold another up),
// and large texts parsed (aside) before they reach the handler.

#include "bridge/BrowserMessageDispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace NsBridge;

namespace {

std::shared_ptr<CRandomAccessStream> bytesOf(const std::string& text)
{
    auto stream = std::make_shared<CRandomAccessStream>(static_cast<uint32_t>(text.size()));
    stream->PutBytes(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
    return stream;
}

// A text of about `bytes` bytes whose member "n" is `number`.
std::string textNumbered(int number, size_t bytes = 0)
{
    return R"({"n":)" + std::to_string(number) + R"(,"pad":")" + std::string(bytes, 'p') + "\"}";
}

struct Handled {
    uint32_t clientId;
    int number;
};

class Recorder {
public:
    void handle(uint32_t clientId, const BrowserMessage& message)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        threads.insert(std::this_thread::get_id());
        const int number = message.text.json ? (*message.text.json)["n"].asInt() : -1;
        handled.push_back({clientId, number});
        m_changed.notify_all();
        // The first message waits until the test lets it go.
        m_changed.wait(lock, [&] { return released || handled.size() > 1; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        released = true;
        m_changed.notify_all();
    }
    bool waitForCount(size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return handled.size() >= count; });
    }
    std::vector<Handled> snapshot()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return handled;
    }
    size_t threadCount()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return threads.size();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Handled> handled;
    std::set<std::thread::id> threads;
    bool released = false;
};

TEST(BrowserMessageDispatcher, BrowsersTakeTurnsAndEachKeepsItsOrder)
{
    Recorder recorder;
    CBrowserMessageDispatcher dispatcher(
        [&](uint32_t clientId, const BrowserMessage& message) { recorder.handle(clientId, message); });
    constexpr int kBacklog = 20;
    // Browser 1: a backlog of small and large texts; its first message holds the dispatcher.
    for (int i = 0; i < kBacklog; ++i) {
        const size_t padding = i % 3 == 0 ? 2 * CBrowserMessageDispatcher::kParseAsideBytes : 0;
        dispatcher.Post(1, bytesOf(textNumbered(i, padding)), false);
    }
    ASSERT_TRUE(recorder.waitForCount(1));
    // Browser 2 comes while browser 1's first message is being handled.
    dispatcher.Post(2, bytesOf(textNumbered(100)), false);
    dispatcher.Post(2, bytesOf(textNumbered(101)), false);
    recorder.release();
    ASSERT_TRUE(recorder.waitForCount(kBacklog + 2));

    const std::vector<Handled> handled = recorder.snapshot();
    std::vector<int> first;
    std::vector<int> second;
    size_t firstOfSecond = handled.size();
    for (size_t i = 0; i < handled.size(); ++i) {
        (handled[i].clientId == 1 ? first : second).push_back(handled[i].number);
        if (handled[i].clientId == 2 && firstOfSecond == handled.size()) {
            firstOfSecond = i;
        }
    }
    std::vector<int> expectedFirst;
    for (int i = 0; i < kBacklog; ++i) {
        expectedFirst.push_back(i);
    }
    EXPECT_EQ(first, expectedFirst) << "every message once, in order, large texts parsed";
    EXPECT_EQ(second, (std::vector<int>{100, 101}));
    // Behind the message being handled and at most one more of browser 1 (already on its way).
    EXPECT_LE(firstOfSecond, 2u);
    EXPECT_EQ(recorder.threadCount(), 1u) << "every handler call on the dispatcher thread";
}

} // namespace
