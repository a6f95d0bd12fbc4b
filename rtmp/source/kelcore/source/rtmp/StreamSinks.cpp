/*
 * Maps stream ids to weakly held message sinks. The first kInPlace entries live in a fixed array
 * inside the object and later ones in m_more. Lookups scan both parts linearly, and add refuses a
 * duplicate id. remove keeps the array packed and refills it from m_more, so m_more only holds
 * entries while the array is full.
 */
#include "StreamSinks.h"

#include <utility>

const StreamSinks::Entry* StreamSinks::entryOf(int32_t streamId) const
{
    for (size_t i = 0; i < m_inPlaceCount; ++i) {
        if (m_inPlace[i].streamId == streamId) {
            return &m_inPlace[i];
        }
    }
    for (const auto& entry : m_more) {
        if (entry.streamId == streamId) {
            return &entry;
        }
    }
    return nullptr;
}

bool StreamSinks::add(int32_t streamId, std::weak_ptr<IMessageSink> sink)
{
    if (entryOf(streamId) != nullptr) {
        return false;
    }
    Entry entry{streamId, std::move(sink)};
    if (m_inPlaceCount < kInPlace) {
        m_inPlace[m_inPlaceCount++] = std::move(entry);
    } else {
        m_more.push_back(std::move(entry));
    }
    return true;
}

// Order is not kept. Example with kInPlace 3: ids 1, 2, 3 sit in place and 4 in m_more; removing 1
// moves 3 into slot 0 and 4 into slot 2.
bool StreamSinks::remove(int32_t streamId)
{
    // The last entry of the same storage takes the removed one's place; a freed place in the
    // owner's memory is refilled from the block.
    for (size_t i = 0; i < m_inPlaceCount; ++i) {
        if (m_inPlace[i].streamId != streamId) {
            continue;
        }
        const size_t last = m_inPlaceCount - 1;
        if (i != last) {
            m_inPlace[i] = std::move(m_inPlace[last]);
        }
        // Resetting the vacated slot releases its weak pointer.
        m_inPlace[last] = Entry{};
        m_inPlaceCount = last;
        if (!m_more.empty()) {
            m_inPlace[m_inPlaceCount++] = std::move(m_more.back());
            m_more.pop_back();
        }
        return true;
    }
    for (auto& entry : m_more) {
        if (entry.streamId == streamId) {
            entry = std::move(m_more.back());
            m_more.pop_back();
            return true;
        }
    }
    return false;
}

// Gives null both when no entry exists and when the sink has expired.
std::shared_ptr<IMessageSink> StreamSinks::find(int32_t streamId) const
{
    const Entry* entry = entryOf(streamId);
    return entry != nullptr ? entry->sink.lock() : nullptr;
}
