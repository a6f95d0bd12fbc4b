#pragma once
// Hands the browsers' messages to their connection handlers: each browser's messages one at a
// time and in the order they arrived, every handler call on the one dispatcher thread, and the
// browsers in turn. Each browser has a line of waiting messages; at most one message of a line
// is on its way (being parsed, waiting for the dispatcher or being handled), so the dispatcher's
// queue holds at most one message per browser, and another browser's message waits behind at
// most one message of each browser, never behind a backlog.
//
// A text above kParseAsideBytes is parsed on a parser pool, and released there once handled,
// so that the dispatcher thread spends no time on the JSON of large texts. Their JSON takes many
// times their size, so only a few are parsed and held at once, by size class: up to
// kMaxBigTexts texts above kBigTextBytes, and kMaxMidTexts smaller ones, each class in the order
// the texts came (one text per browser at most) and on threads of its own (one per place, so
// that the memory a big text's JSON leaves free is reused by the next big text on the same
// thread). A text of a few hundred KiB thus never waits for other browsers' multi-megabyte
// texts. Freed JSON goes back to the system through the heap trimmer, at most once per interval.
//
// A browser that has gone (Drop) leaves nothing behind: its waiting messages are dropped at
// once, the one on its way when its parse ends or before it is handled; a handler call under
// way ends first. A parse that throws (bad_alloc, length_error, ...) reads as a text that is
// not JSON: the handler answers it and the line goes on.
//
// Threads: Post and Drop from the WebSocket loop; the handler on the dispatcher thread; parses
// and the freeing of large texts on their class's parser pool. m_mutex guards the lines, the
// size classes, the stop flag and the starting of the pools; it is never held while a message is
// parsed, handled or freed.

#include "bridge/BrowserJson.h"
#include "bridge/HeapTrimmer.h"

#include "platform/RandomAccessStream.h"
#include "platform/ThreadPool.h"

#include <array>
#include <chrono>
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

// What the dispatcher is built with besides its handler; tests replace these.
struct BrowserMessageDispatcherParts {
    std::function<BrowserText(const char* text, size_t length)> parse = ReadBrowserText;
    std::chrono::steady_clock::duration trimInterval = CHeapTrimmer::kDefaultInterval;
    CHeapTrimmer::Trim trim; // malloc_trim when empty
};

class CBrowserMessageDispatcher {
public:
    static constexpr uint32_t kParseAsideBytes = 64 * 1024;
    static constexpr uint32_t kBigTextBytes = 1024 * 1024;
    static constexpr uint32_t kMaxBigTexts = 2;
    static constexpr uint32_t kMaxMidTexts = 1;

    // Called on the dispatcher thread for each message, in each browser's order.
    using Handler = std::function<void(uint32_t clientId, const BrowserMessage& message)>;

    explicit CBrowserMessageDispatcher(Handler handler, BrowserMessageDispatcherParts parts = {});
    ~CBrowserMessageDispatcher();
    CBrowserMessageDispatcher(const CBrowserMessageDispatcher&) = delete;
    CBrowserMessageDispatcher& operator=(const CBrowserMessageDispatcher&) = delete;

    void Post(uint32_t clientId, std::shared_ptr<CRandomAccessStream> bytes, bool binary);
    // The browser has gone: what it left waiting is dropped (see above).
    void Drop(uint32_t clientId);
    // Drops what waits and ends both pools (a running handler call ends first). Later posts are
    // dropped.
    void Stop();

private:
    using Item = std::shared_ptr<BrowserMessage>;
    struct Line {
        std::deque<Item> waiting;
        bool busy = false;     // one of its messages is on its way
        bool departed = false; // the browser has gone; the line ends with the message on its way
        uint32_t dropped = 0;  // messages dropped since it went
    };
    // The large texts of one size: how many may be parsed and held at once, how many are, and
    // those waiting for a place (with their browser).
    struct SizeClass {
        SizeClass(const char* name, uint32_t placeCount) : places(placeCount), parsers(name, placeCount) {}
        const uint32_t places;
        uint32_t used = 0;
        std::deque<std::pair<uint32_t, Item>> waiting;
        ThreadPool parsers; // one thread per place
    };

    // The size class of a text parsed aside; null for binaries and small texts.
    SizeClass* sizeClassOf(const BrowserMessage& message);
    BrowserText parse(const BrowserMessage& message) const;
    // Under m_mutex: sends the line's next message on its way, or forgets an idle empty line.
    void startNextLocked(uint32_t clientId);
    // Under m_mutex: parses a large text on the parser pool, or lets it wait for a place.
    void parseAsideLocked(SizeClass& sizeClass, uint32_t clientId, Item item);
    // Under m_mutex: true (and the line is gone) when its browser has gone; the message on its
    // way is then the caller's to drop.
    bool endIfDepartedLocked(uint32_t clientId);
    void handle(uint32_t clientId, Item item);
    // The line's message has been handled (or dropped): the next may go.
    void finish(uint32_t clientId);
    // A large text is done with: it is freed on its parser pool, and its place goes to the next.
    void releaseAside(Item item);
    // On a parser thread.
    void freeAside(Item item, SizeClass& sizeClass);

    const Handler m_handler;
    const std::function<BrowserText(const char*, size_t)> m_parse;
    std::mutex m_mutex;
    bool m_stopped = false;
    std::map<uint32_t, Line> m_lines;
    CHeapTrimmer m_trimmer; // before the pools, whose tasks use it
    ThreadPool m_dispatcher;
    std::array<SizeClass, 2> m_sizeClasses{SizeClass("Ws Message Parser", kMaxMidTexts),
                                           SizeClass("Ws Big Message Parser", kMaxBigTexts)};
};

} // namespace NsBridge
