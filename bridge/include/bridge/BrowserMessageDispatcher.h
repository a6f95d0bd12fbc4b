#pragma once
// Hands the browsers' messages to their connection handlers: each browser's messages one at a
// time and in the order they arrived, every handler call on the one dispatcher thread, and the
// browsers in turn. Each browser has a line of waiting messages; at most one message of a line
// is on its way (being parsed, waiting for the dispatcher or being handled), so the dispatcher's
// queue holds at most one message per browser, and another browser's message waits behind at
// most one message of each browser, never behind a backlog. A text above kParseAsideBytes is
// parsed on the parser pool, and released there once handled, so that the dispatcher thread
// spends no time on the JSON of large texts; at most kMaxAsideTexts such texts are parsed and
// held at once (their JSON takes many times their size), the others wait for their turn; once
// such a text is freed, the freed memory goes back to the system.
//
// Threads: Post from the WebSocket loops; the handler on the dispatcher thread. m_mutex guards
// the lines, the waiting large texts, the stop flag and the starting of both pools; it is never
// held while a message is parsed, handled or released.

#include "bridge/BrowserJson.h"

#include "platform/RandomAccessStream.h"
#include "platform/ThreadPool.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace NsBridge {

// One browser message on its way: the bytes as received (the session counts them as held
// until they are released) and, for a text, its JSON once read.
struct BrowserMessage {
    std::shared_ptr<CRandomAccessStream> bytes;
    bool binary = false;
    BrowserText text;
};

class CBrowserMessageDispatcher {
public:
    static constexpr uint32_t kParseAsideBytes = 64 * 1024;
    static constexpr uint32_t kParserThreads = 2;
    static constexpr uint32_t kMaxAsideTexts = 2;

    // Called on the dispatcher thread for each message, in each browser's order.
    using Handler = std::function<void(uint32_t clientId, const BrowserMessage& message)>;

    explicit CBrowserMessageDispatcher(Handler handler);
    ~CBrowserMessageDispatcher();
    CBrowserMessageDispatcher(const CBrowserMessageDispatcher&) = delete;
    CBrowserMessageDispatcher& operator=(const CBrowserMessageDispatcher&) = delete;

    void Post(uint32_t clientId, std::shared_ptr<CRandomAccessStream> bytes, bool binary);
    // Drops what waits and ends both pools (a running handler call ends first). Later posts are
    // dropped.
    void Stop();

private:
    using Item = std::shared_ptr<BrowserMessage>;
    struct Line {
        std::deque<Item> waiting;
        bool busy = false; // one of its messages is on its way
    };

    // Under m_mutex: sends the line's next message on its way, or forgets an idle empty line.
    void startNextLocked(uint32_t clientId);
    // Under m_mutex: parses a large text on the parser pool, or lets it wait for a place.
    void parseAsideLocked(uint32_t clientId, Item item);
    void handle(uint32_t clientId, Item item);
    // The line's message has been handled: the next may go.
    void finish(uint32_t clientId);
    // A large text has been handled: its JSON goes on the parser pool, and a waiting one may be parsed.
    void releaseAside(Item item);

    const Handler m_handler;
    std::mutex m_mutex;
    bool m_stopped = false;
    std::map<uint32_t, Line> m_lines;
    std::deque<std::pair<uint32_t, Item>> m_waitingAside;
    uint32_t m_asideTexts = 0;
    ThreadPool m_dispatcher;
    ThreadPool m_parsers;
};

} // namespace NsBridge
