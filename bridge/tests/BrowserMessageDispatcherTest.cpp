// The dispatcher of browser messages: every call on one thread, each browser's messages one at a
// time in their order, browsers in turn (a browser with a backlog does not hold another up),
// large texts parsed (aside) before they reach the handler, by size class; a browser that has
// gone leaves nothing behind; a parse that throws is answered; freed memory is trimmed rarely.

#include "bridge/BrowserMessageDispatcher.h"

#include "TestWaits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using namespace NsBridge;
using NsTest::eventually;
using namespace std::chrono_literals;

namespace {

// A text of about `bytes` bytes whose member "n" is `number` and whose "tag" tells the test's
// parse and handler what to do with it.
std::string textNumbered(int number, size_t bytes = 0, const std::string& tag = "")
{
    // Builds a compact JSON object; for example textNumbered(3, 2, "hold") gives
    // {"n":3,"tag":"hold","pad":"pp"}, so the length is `bytes` plus the fixed keys, the digits of
    // the number and the tag.
    return R"({"n":)" + std::to_string(number) + R"(,"tag":")" + tag + R"(","pad":")" + std::string(bytes, 'p') + "\"}";
}

// Twice the parse-aside threshold, so a text padded with this many bytes is always over it,
// whatever the fixed JSON around the padding adds.
constexpr size_t kLarge = 2 * CBrowserMessageDispatcher::kParseAsideBytes;
// The padding alone is 1024 bytes over kBigTextBytes, so the steered parse's `length >
// kBigTextBytes` check always counts such a text as big.
constexpr size_t kBig = CBrowserMessageDispatcher::kBigTextBytes + 1024;

bool tagged(std::string_view text, const char* tag)
{
    // Matches the whole "tag":"<tag>" pair with its closing quote, so asking for "hold" does not
    // match a text tagged "holdHandler".
    return text.find(std::string("\"tag\":\"") + tag + "\"") != std::string_view::npos;
}

std::string_view viewOf(const CRandomAccessStream& bytes)
{
    // A view over the stream's own bytes, not a copy; it is valid only while the stream lives and
    // is not changed.
    return {reinterpret_cast<const char*>(bytes.GetData()), bytes.GetSize()};
}

// Waits while closed; counts who waits.
class Gate {
public:
    // Counts itself as waiting before it blocks, so waiting() tells the test how many calls are
    // held; once open() has run the gate never closes, and later callers go straight through.
    void pass()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_waiting;
        m_changed.wait(lock, [&] { return m_open; });
        --m_waiting;
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    int waiting()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_waiting;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
    int m_waiting = 0;
};

struct Handled {
    uint32_t clientId;
    int number; // -1 when the text was not JSON
    // The text length the dispatcher passed with the message, kept even when the text did not
    // parse.
    uint32_t length;
};

// A dispatcher with a parse and a handler that the test steers by each text's "tag": "hold" parses
// and "holdHandler" handler calls wait for their gate, "badAlloc", "lengthError" and "other" make
// the parse throw. It counts the message bytes freed and the trims.
class Steered {
public:
    // The one-hour default means that, within a test's run, only a trim not held back by the
    // interval can happen.
    explicit Steered(std::chrono::steady_clock::duration trimInterval = 1h)
    {
        BrowserMessageDispatcherParts parts;
        parts.parse = [this](const char* text, size_t length) { return parse(text, length); };
        parts.trimInterval = trimInterval;
        parts.trim = [this] { trims.fetch_add(1); };
        dispatcher = std::make_unique<CBrowserMessageDispatcher>(
            [this](uint32_t clientId, const BrowserMessage& message) { handle(clientId, message); }, parts);
    }
    // Opens both gates before the dispatcher is destroyed, so no parse or handler call is still
    // waiting on a gate during its teardown.
    ~Steered()
    {
        parses.open();
        handlerCalls.open();
        dispatcher.reset();
    }

    void post(uint32_t clientId, const std::string& text)
    {
        // The deleter holds its own share of the counter, so it can count a freed stream whenever
        // the dispatcher lets go of it, even after this object is gone.
        auto freed = m_freed;
        std::shared_ptr<CRandomAccessStream> bytes(new CRandomAccessStream(static_cast<uint32_t>(text.size())),
                                                   [freed](CRandomAccessStream* stream) {
                                                       delete stream;
                                                       freed->fetch_add(1);
                                                   });
        bytes->PutBytes(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
        // Counted before the hand-off, so the total already includes this stream by the time the
        // dispatcher can free it.
        posted.fetch_add(1);
        dispatcher->Post(clientId, std::move(bytes), false);
    }
    size_t freed() const { return m_freed->load(); }
    std::vector<Handled> handled()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_handled;
    }
    std::vector<int> numbersOf(uint32_t clientId)
    {
        std::vector<int> numbers;
        for (const Handled& one : handled()) {
            if (one.clientId == clientId) {
                numbers.push_back(one.number);
            }
        }
        return numbers;
    }
    // True only when enough messages were handled and every posted stream's deleter has run,
    // handled or dropped, so no message bytes are left held.
    bool allHandledAndFreed(size_t handledCount)
    {
        return handled().size() >= handledCount && freed() == posted.load();
    }
    size_t mostBigParsesAtOnce() const { return m_mostBigParses.load(); }

    Gate parses;
    Gate handlerCalls;
    std::atomic<size_t> trims{0};
    std::atomic<size_t> posted{0};
    std::unique_ptr<CBrowserMessageDispatcher> dispatcher;

private:
    BrowserText parse(const char* text, size_t length)
    {
        const std::string_view view(text, length);
        const bool big = length > CBrowserMessageDispatcher::kBigTextBytes;
        // fetch_add returns the count before this call, so the new count adds this parse again;
        // for example, with two big parses running, a third gets 2 + 1 = 3. Small texts add 0.
        const size_t bigParses = m_bigParses.fetch_add(big ? 1 : 0) + (big ? 1 : 0);
        size_t most = m_mostBigParses.load();
        // Raises the high-water mark; a failed compare_exchange_weak reloads `most`, so the loop
        // stops once the mark is at least this count.
        while (bigParses > most && !m_mostBigParses.compare_exchange_weak(most, bigParses)) {
        }
        // Its destructor runs on every way out of parse, including the throws below, so a failed
        // big parse also gives back its count.
        struct Done {
            std::atomic<size_t>& count;
            bool big;
            ~Done() { count.fetch_sub(big ? 1 : 0); }
        } done{m_bigParses, big};
        if (tagged(view, "hold")) {
            parses.pass();
        }
        // Three kinds of failure, a std::bad_alloc, another std::exception and a thrown int, so
        // each of them is tried on the dispatcher.
        if (tagged(view, "badAlloc")) {
            throw std::bad_alloc();
        }
        if (tagged(view, "lengthError")) {
            throw std::length_error("basic_string::_M_create");
        }
        if (tagged(view, "other")) {
            throw 42;
        }
        return ReadBrowserText(text, length);
    }
    void handle(uint32_t clientId, const BrowserMessage& message)
    {
        // The tag is read from the raw bytes, not the parsed JSON, so it also works for texts
        // whose parse failed.
        if (tagged(viewOf(*message.bytes), "holdHandler")) {
            handlerCalls.pass();
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        // A failed parse leaves no JSON, and the number is then -1.
        const int number = message.text.json ? (*message.text.json)["n"].asInt() : -1;
        m_handled.push_back({clientId, number, message.text.length});
    }

    std::shared_ptr<std::atomic<size_t>> m_freed = std::make_shared<std::atomic<size_t>>(0);
    std::atomic<size_t> m_bigParses{0};
    std::atomic<size_t> m_mostBigParses{0};
    std::mutex m_mutex;
    std::vector<Handled> m_handled;
};

// Its handler holds the first call until release(); any later call passes, because the list then
// has more than one entry. While waiting it gives up the mutex, so snapshot() and waitForCount()
// still run.
class Recorder {
public:
    void handle(uint32_t clientId, const BrowserMessage& message)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        threads.insert(std::this_thread::get_id());
        const int number = message.text.json ? (*message.text.json)["n"].asInt() : -1;
        // Wakes waitForCount() and any held handler call to check their condition again.
        handled.push_back({clientId, number, message.text.length});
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
        // Gives up after 30 seconds and returns false, so a test fails its ASSERT instead of
        // hanging.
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

// A plain stream without the free counting that Steered adds.
std::shared_ptr<CRandomAccessStream> bytesOf(const std::string& text)
{
    auto stream = std::make_shared<CRandomAccessStream>(static_cast<uint32_t>(text.size()));
    stream->PutBytes(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
    return stream;
}

TEST(BrowserMessageDispatcher, BrowsersTakeTurnsAndEachKeepsItsOrder)
{
    Recorder recorder;
    CBrowserMessageDispatcher dispatcher(
        [&](uint32_t clientId, const BrowserMessage& message) { recorder.handle(clientId, message); });
    constexpr int kBacklog = 20;
    // Browser 1: a backlog of small and large texts; its first message holds the dispatcher.
    for (int i = 0; i < kBacklog; ++i) {
        // Every third text (0, 3, …, 18, seven in all) is large enough to be parsed aside; the
        // rest are small.
        const size_t padding = i % 3 == 0 ? 2 * CBrowserMessageDispatcher::kParseAsideBytes : 0;
        dispatcher.Post(1, bytesOf(textNumbered(i, padding)), false);
    }
    // Browser 2 must post only once browser 1's first message is held in the handler.
    ASSERT_TRUE(recorder.waitForCount(1));
    // Browser 2 comes while browser 1's first message is being handled.
    dispatcher.Post(2, bytesOf(textNumbered(100)), false);
    dispatcher.Post(2, bytesOf(textNumbered(101)), false);
    recorder.release();
    ASSERT_TRUE(recorder.waitForCount(kBacklog + 2));

    const std::vector<Handled> handled = recorder.snapshot();
    std::vector<int> first;
    std::vector<int> second;
    // The size of the list stands for "no message of browser 2 found yet".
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

TEST(BrowserMessageDispatcher, ABrowserThatHasGoneLeavesNothingBehind)
{
    constexpr uint32_t kGone = 1;
    constexpr uint32_t kStaying = 2;
    // Each case holds the departing browser's first message at a different stage when Drop is
    // called.
    struct Case {
        const char* onItsWay;
        std::string first;        // the departing browser's message on its way when it goes
        int placesTakenByOthers;  // big texts of other browsers held in their parse
        int parsesHeld;           // parses waiting at the gate when the browser goes
        std::vector<int> handled; // what is handled of the departing browser
    };
    const Case cases[] = {
        {"being handled", textNumbered(0, 0, "holdHandler"), 0, 0, {0}},
        {"being parsed", textNumbered(0, kBig, "hold"), 0, 1, {}},
        {"waiting for a parse place", textNumbered(0, kBig), 2, 2, {}},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.onItsWay);
        Steered steered;
        for (int i = 0; i < one.placesTakenByOthers; ++i) {
            steered.post(10 + i, textNumbered(100 + i, kBig, "hold"));
        }
        steered.post(kGone, one.first);
        steered.post(kGone, textNumbered(1));
        steered.post(kGone, textNumbered(2, kLarge));
        steered.post(kGone, textNumbered(3, kBig));
        // Waits until the first message is at its stage: the held parses match the case, and if no
        // parse is held, one handler call waits at its gate.
        ASSERT_TRUE(eventually([&] {
            return steered.parses.waiting() == one.parsesHeld &&
                   (one.parsesHeld != 0 || steered.handlerCalls.waiting() == 1);
        }));
        // Dropped while its messages are still held, and only then let go, so the held messages
        // meet the drop.
        steered.dispatcher->Drop(kGone);
        steered.parses.open();
        steered.handlerCalls.open();
        // Another browser's big and small texts still get through.
        steered.post(kStaying, textNumbered(20, kBig));
        steered.post(kStaying, textNumbered(21));
        // The other browsers' held big texts plus the staying browser's two texts.
        const size_t othersHandled = static_cast<size_t>(one.placesTakenByOthers) + 2;
        // Also requires every stream of the departed browser to be freed, including the ones that
        // were never handled.
        ASSERT_TRUE(eventually([&] { return steered.allHandledAndFreed(othersHandled + one.handled.size()); }))
            << "handled " << steered.handled().size() << ", freed " << steered.freed() << " of " << steered.posted;
        EXPECT_EQ(steered.numbersOf(kGone), one.handled);
        EXPECT_EQ(steered.numbersOf(kStaying), (std::vector<int>{20, 21}));
    }
}

TEST(BrowserMessageDispatcher, AParseThatThrowsIsAnsweredAsATextThatIsNotJsonAndTheLineGoesOn)
{
    Steered steered;
    std::vector<std::string> texts;
    // Nine failing texts numbered 0 to 8, three failure kinds for each of the big, large and small
    // sizes, followed by a good big text and a good small one.
    for (const size_t size : {kBig, kLarge, size_t{0}}) {
        // More failing big texts than there are places for them.
        for (const char* failure : {"badAlloc", "lengthError", "other"}) {
            texts.push_back(textNumbered(static_cast<int>(texts.size()), size, failure));
        }
    }
    texts.push_back(textNumbered(100, kBig));
    texts.push_back(textNumbered(101));
    for (const std::string& text : texts) {
        steered.post(1, text);
    }
    ASSERT_TRUE(eventually([&] { return steered.allHandledAndFreed(texts.size()); }))
        << "handled " << steered.handled().size() << " of " << texts.size();
    const std::vector<Handled> handled = steered.handled();
    for (size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(i);
        // The full length is reported even when the parse threw.
        EXPECT_EQ(handled[i].length, texts[i].size());
        // All but the last two texts must come out as not JSON. For the two good ones, with 11
        // texts, i = 9 gives 100 + 9 + 2 - 11 = 100 and i = 10 gives 101.
        EXPECT_EQ(handled[i].number, i + 2 < texts.size() ? -1 : 100 + static_cast<int>(i + 2 - texts.size()));
    }
}

TEST(BrowserMessageDispatcher, ATextOfAFewHundredKibDoesNotWaitForOtherBrowsersBigTexts)
{
    Steered steered;
    constexpr int kBigSenders = 3;
    for (int i = 0; i < kBigSenders; ++i) {
        steered.post(10 + i, textNumbered(i, kBig, "hold"));
    }
    // Waits until two of the three big texts are held in the steered parse.
    ASSERT_TRUE(eventually([&] { return steered.parses.waiting() == 2; }));
    // Browser 1's texts must be handled while the big ones are still held, before the gate opens
    // below.
    steered.post(1, textNumbered(100, 300 * 1024));
    steered.post(1, textNumbered(101));
    EXPECT_TRUE(eventually([&] {
        return steered.numbersOf(1) == std::vector<int>{100, 101};
    })) << "the 300 KiB text waited for the big ones";
    steered.parses.open();
    ASSERT_TRUE(eventually([&] { return steered.allHandledAndFreed(kBigSenders + 2); }));
    // The highest number of big parses running at once must equal kMaxBigTexts.
    EXPECT_EQ(steered.mostBigParsesAtOnce(), CBrowserMessageDispatcher::kMaxBigTexts) << "the memory bound holds";
}

TEST(BrowserMessageDispatcher, FreedLargeTextsAreTrimmedAtMostOncePerInterval)
{
    Steered steered(1h);
    constexpr int kTexts = 10;
    for (int i = 0; i < kTexts; ++i) {
        // Each text is just over the parse-aside threshold.
        steered.post(1, textNumbered(i, CBrowserMessageDispatcher::kParseAsideBytes + 1));
    }
    // Waits for all ten texts to be freed and for at least one trim; with the one-hour interval, a
    // second trim would break the check below.
    ASSERT_TRUE(eventually([&] { return steered.allHandledAndFreed(kTexts) && steered.trims.load() >= 1; }));
    EXPECT_EQ(steered.trims.load(), 1u) << "the first at once, the rest after the interval";
}

} // namespace
