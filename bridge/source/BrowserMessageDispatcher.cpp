#include "bridge/BrowserMessageDispatcher.h"

#include <malloc.h>

#include <utility>

namespace NsBridge {

namespace {

bool isParsedAside(const BrowserMessage& message)
{
    return !message.binary && message.bytes->GetSize() > CBrowserMessageDispatcher::kParseAsideBytes;
}

BrowserText readText(const CRandomAccessStream& bytes)
{
    return ReadBrowserText(reinterpret_cast<const char*>(bytes.GetData()), bytes.GetSize());
}

} // namespace

CBrowserMessageDispatcher::CBrowserMessageDispatcher(Handler handler)
    : m_handler(std::move(handler)),
      m_dispatcher("Ws Message Dispatcher", 1),
      m_parsers("Ws Message Parser", kParserThreads)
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
    // Started with the first message; both pools only ever queue under m_mutex.
    for (ThreadPool* pool : {&m_dispatcher, &m_parsers}) {
        if (!pool->IsStarted()) {
            pool->Start();
        }
    }
    Line& line = m_lines[clientId];
    line.waiting.push_back(std::move(item));
    if (!line.busy) {
        startNextLocked(clientId);
    }
}

void CBrowserMessageDispatcher::Stop()
{
    std::map<uint32_t, Line> lines;
    std::deque<std::pair<uint32_t, Item>> waitingAside;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopped = true;
        lines.swap(m_lines);
        waitingAside.swap(m_waitingAside);
    }
    m_parsers.Stop();
    m_dispatcher.Stop();
}

void CBrowserMessageDispatcher::startNextLocked(uint32_t clientId)
{
    const auto found = m_lines.find(clientId);
    Line& line = found->second;
    if (line.waiting.empty()) {
        m_lines.erase(found);
        return;
    }
    Item item = std::move(line.waiting.front());
    line.waiting.pop_front();
    line.busy = true;
    if (isParsedAside(*item)) {
        parseAsideLocked(clientId, std::move(item));
        return;
    }
    m_dispatcher.Enqueue([this, clientId, item = std::move(item)]() mutable { handle(clientId, std::move(item)); });
}

void CBrowserMessageDispatcher::parseAsideLocked(uint32_t clientId, Item item)
{
    if (m_asideTexts >= kMaxAsideTexts) {
        m_waitingAside.emplace_back(clientId, std::move(item));
        return;
    }
    ++m_asideTexts;
    m_parsers.Enqueue([this, clientId, item = std::move(item)]() mutable {
        item->text = readText(*item->bytes);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_stopped) {
            m_dispatcher.Enqueue(
                [this, clientId, item = std::move(item)]() mutable { handle(clientId, std::move(item)); });
        }
    });
}

void CBrowserMessageDispatcher::handle(uint32_t clientId, Item item)
{
    const bool aside = isParsedAside(*item);
    if (!item->binary && !aside) {
        item->text = readText(*item->bytes);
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
    if (m_stopped || found == m_lines.end()) {
        return;
    }
    found->second.busy = false;
    startNextLocked(clientId);
}

void CBrowserMessageDispatcher::releaseAside(Item item)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopped) {
        return;
    }
    m_parsers.Enqueue([this, item = std::move(item)]() mutable {
        item.reset(); // the JSON of a large text takes a while to free
        // Its many small blocks would otherwise stay with the process for good.
        ::malloc_trim(0);
        std::lock_guard<std::mutex> lock(m_mutex);
        --m_asideTexts;
        if (!m_stopped && !m_waitingAside.empty()) {
            auto [clientId, next] = std::move(m_waitingAside.front());
            m_waitingAside.pop_front();
            parseAsideLocked(clientId, std::move(next));
        }
    });
}

} // namespace NsBridge
