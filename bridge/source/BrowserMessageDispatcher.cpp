/*
 * Queues browser messages per client and runs them through the handler one at a time per client,
 * in arrival order. Each client has a Line holding its waiting messages and a busy flag:
 * startNextLocked takes the next message, and finish continues the line once the handler returns.
 * Text larger than kParseAsideBytes is first parsed on one of two parser pools chosen by size,
 * each limited to a number of places. Texts beyond that limit wait in the class's queue, and the
 * parsed JSON is later freed on the same pool. Drop marks a client departed so nothing more of it
 * runs, and Stop refuses further posts and halts every pool; all line and size-class state sits
 * under m_mutex.
 */
#include "bridge/BrowserMessageDispatcher.h"

#include <boost/log/trivial.hpp>

#include <utility>
#include <vector>

namespace NsBridge {

CBrowserMessageDispatcher::CBrowserMessageDispatcher(Handler handler, BrowserMessageDispatcherParts parts)
    : m_handler(std::move(handler)),
      m_parse(std::move(parts.parse)),
      m_trimmer(parts.trimInterval, std::move(parts.trim)),
      m_dispatcher("Ws Message Dispatcher", 1)
{
}

CBrowserMessageDispatcher::~CBrowserMessageDispatcher()
{
    Stop();
}

void CBrowserMessageDispatcher::Post(uint32_t clientId, std::shared_ptr<CRandomAccessStream> bytes, bool binary)
{
    auto item = std::make_shared<BrowserMessage>();
    item->bytes = std::move(bytes);
    item->binary = binary;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopped) {
        return;
    }
    // Started with the first message; the pools only ever queue under m_mutex.
    for (ThreadPool* pool : {&m_dispatcher, &m_sizeClasses[0].parsers, &m_sizeClasses[1].parsers}) {
        if (!pool->IsStarted()) {
            pool->Start();
        }
    }
    // operator[] creates the line on its first message; a departed line stays until
    // endIfDepartedLocked erases it, so posts arriving after Drop are discarded.
    Line& line = m_lines[clientId];
    if (line.departed) {
        return;
    }
    line.waiting.push_back(std::move(item));
    // Only an idle line starts work here; a busy one picks the message up in finish.
    if (!line.busy) {
        startNextLocked(clientId);
    }
}

void CBrowserMessageDispatcher::Drop(uint32_t clientId)
{
    std::vector<Item> dropped; // freed after the lock
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A client with no line has nothing queued and nothing running.
        const auto found = m_lines.find(clientId);
        if (found == m_lines.end()) {
            BOOST_LOG_TRIVIAL(debug) << "Dropped 0 messages that clientID=" << clientId << " left waiting";
            return;
        }
        Line& line = found->second;
        // A second Drop finds the line already departed and does nothing.
        if (line.departed) {
            return;
        }
        std::move(line.waiting.begin(), line.waiting.end(), std::back_inserter(dropped));
        line.waiting.clear();
        // Its message on its way may still wait for a parse place: then it goes now.
        for (SizeClass& sizeClass : m_sizeClasses) {
            // A line runs one message at a time, so at most one of its messages can wait for a
            // place; the loop stops at the first match and clears busy, since that message will
            // never reach the handler.
            for (auto it = sizeClass.waiting.begin(); it != sizeClass.waiting.end(); ++it) {
                if (it->first == clientId) {
                    dropped.push_back(std::move(it->second));
                    sizeClass.waiting.erase(it);
                    line.busy = false;
                    break;
                }
            }
        }
        // When a message is still parsing or being handled, the line stays marked departed;
        // whoever finishes that message erases the line and logs a count that includes it.
        line.departed = true;
        line.dropped = static_cast<uint32_t>(dropped.size());
        if (!line.busy) {
            endIfDepartedLocked(clientId);
        }
    }
    // Freeing happens outside the lock, and a trim notice follows only when a dropped message was
    // larger than kParseAsideBytes.
    bool large = false;
    for (const Item& item : dropped) {
        large = large || item->bytes->GetSize() > kParseAsideBytes;
    }
    dropped.clear();
    if (large) {
        m_trimmer.Released();
    }
}

void CBrowserMessageDispatcher::Stop()
{
    // Lines and queued large texts are moved out under the lock and destroyed when Stop returns,
    // after every pool has stopped.
    std::map<uint32_t, Line> lines;
    std::array<std::deque<std::pair<uint32_t, Item>>, 2> waitingAside;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Once set, Post ignores messages, and parse tasks, finish and releaseAside no longer pass
        // work on.
        m_stopped = true;
        lines.swap(m_lines);
        for (size_t i = 0; i < m_sizeClasses.size(); ++i) {
            waitingAside[i].swap(m_sizeClasses[i].waiting);
        }
    }
    for (SizeClass& sizeClass : m_sizeClasses) {
        sizeClass.parsers.Stop();
    }
    m_dispatcher.Stop();
    m_trimmer.Stop();
}

// Binary and small text return null and go straight to the dispatcher; larger text takes class 0,
// or class 1 above kBigTextBytes.
CBrowserMessageDispatcher::SizeClass* CBrowserMessageDispatcher::sizeClassOf(const BrowserMessage& message)
{
    const uint32_t size = message.bytes->GetSize();
    if (message.binary || size <= kParseAsideBytes) {
        return nullptr;
    }
    return &m_sizeClasses[size > kBigTextBytes ? 1 : 0];
}

BrowserText CBrowserMessageDispatcher::parse(const BrowserMessage& message) const
{
    const auto size = message.bytes->GetSize();
    try {
        return m_parse(reinterpret_cast<const char*>(message.bytes->GetData()), size);
    } catch (...) {
        // Out of memory, a length beyond the library's: answered like any text that is not JSON.
        return BrowserText{size, std::nullopt};
    }
}

void CBrowserMessageDispatcher::startNextLocked(uint32_t clientId)
{
    const auto found = m_lines.find(clientId);
    Line& line = found->second;
    // An emptied line is erased, so an idle client keeps no entry.
    if (line.waiting.empty()) {
        m_lines.erase(found);
        return;
    }
    Item item = std::move(line.waiting.front());
    line.waiting.pop_front();
    // busy stays set until finish, or until Drop pulls a queued aside message, which keeps each
    // client's messages in order.
    line.busy = true;
    if (SizeClass* sizeClass = sizeClassOf(*item)) {
        parseAsideLocked(*sizeClass, clientId, std::move(item));
        return;
    }
    m_dispatcher.Enqueue([this, clientId, item = std::move(item)]() mutable { handle(clientId, std::move(item)); });
}

void CBrowserMessageDispatcher::parseAsideLocked(SizeClass& sizeClass, uint32_t clientId, Item item)
{
    // used counts the places held by parses and frees in progress, and only freeAside gives one
    // back.
    if (sizeClass.used >= sizeClass.places) {
        sizeClass.waiting.emplace_back(clientId, std::move(item));
        return;
    }
    ++sizeClass.used;
    sizeClass.parsers.Enqueue([this, &sizeClass, clientId, item = std::move(item)]() mutable {
        item->text = parse(*item);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopped) {
                return;
            }
            // A client dropped while its text was parsing ends here, and the parsed text is freed
            // on this parser thread without reaching the dispatcher.
            if (!endIfDepartedLocked(clientId)) {
                m_dispatcher.Enqueue(
                    [this, clientId, item = std::move(item)]() mutable { handle(clientId, std::move(item)); });
                return;
            }
        }
        freeAside(std::move(item), sizeClass);
    });
}

bool CBrowserMessageDispatcher::endIfDepartedLocked(uint32_t clientId)
{
    const auto found = m_lines.find(clientId);
    if (found == m_lines.end() || !found->second.departed) {
        return false;
    }
    // A busy line counts its message in flight too: two queued messages plus one parsing logs 3.
    const uint32_t dropped = found->second.dropped + (found->second.busy ? 1 : 0);
    m_lines.erase(found);
    BOOST_LOG_TRIVIAL(debug) << "Dropped " << dropped << " messages that clientID=" << clientId << " left waiting";
    return true;
}

void CBrowserMessageDispatcher::handle(uint32_t clientId, Item item)
{
    // Recomputed from the message itself, so it matches the choice made in startNextLocked.
    const bool aside = sizeClassOf(*item) != nullptr;
    bool departed = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A departed client's message is skipped, but a large one still goes back to its pool so
        // that its place is given back.
        departed = endIfDepartedLocked(clientId);
    }
    if (departed) {
        if (aside) {
            releaseAside(std::move(item));
        }
        return;
    }
    // Binary stays raw, and small text is parsed here on the dispatcher thread.
    if (!item->binary && !aside) {
        item->text = parse(*item);
    }
    // Also when the handler throws: the line goes on, and the large text's place is freed.
    struct AfterHandling {
        CBrowserMessageDispatcher& dispatcher;
        uint32_t clientId;
        Item& item;
        bool aside;
        ~AfterHandling()
        {
            dispatcher.finish(clientId);
            if (aside) {
                dispatcher.releaseAside(std::move(item));
            }
        }
    } afterHandling{*this, clientId, item, aside};
    m_handler(clientId, *item);
}

void CBrowserMessageDispatcher::finish(uint32_t clientId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_lines.find(clientId);
    // After Stop, or once the line is gone, there is nothing to continue.
    if (m_stopped || found == m_lines.end()) {
        return;
    }
    found->second.busy = false;
    if (!endIfDepartedLocked(clientId)) {
        startNextLocked(clientId);
    }
}

// The large message goes back to its own parser pool, so freeing its JSON does not hold up the
// dispatcher.
void CBrowserMessageDispatcher::releaseAside(Item item)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopped) {
        return;
    }
    // Only messages that sizeClassOf placed aside come here, so the pointer is not null.
    SizeClass& sizeClass = *sizeClassOf(*item);
    sizeClass.parsers.Enqueue(
        [this, &sizeClass, item = std::move(item)]() mutable { freeAside(std::move(item), sizeClass); });
}

void CBrowserMessageDispatcher::freeAside(Item item, SizeClass& sizeClass)
{
    item.reset(); // the JSON of a large text takes a while to free
    m_trimmer.Released();
    std::lock_guard<std::mutex> lock(m_mutex);
    --sizeClass.used;
    // The freed place goes straight to the oldest large text waiting in this class.
    if (!m_stopped && !sizeClass.waiting.empty()) {
        auto [clientId, next] = std::move(sizeClass.waiting.front());
        sizeClass.waiting.pop_front();
        parseAsideLocked(sizeClass, clientId, std::move(next));
    }
}

} // namespace NsBridge
