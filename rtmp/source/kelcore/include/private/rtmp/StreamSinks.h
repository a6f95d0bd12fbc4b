#pragma once
// The sinks registered for a connection's message streams, looked up for every incoming message.
// A connection has a handful of streams: their entries sit in the owner's own memory (the rest
// after the first few in one block), so a lookup touches no node of its own.

#include "rtmp/MessagePipeline.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class StreamSinks {
public:
    // False, changing nothing, when the stream has a sink already.
    bool add(int32_t streamId, std::weak_ptr<IMessageSink> sink);
    // False when the stream has no sink.
    bool remove(int32_t streamId);
    // The stream's sink while it lives; null for a stream without one or whose sink is gone.
    std::shared_ptr<IMessageSink> find(int32_t streamId) const;

private:
    struct Entry {
        int32_t streamId = 0;
        std::weak_ptr<IMessageSink> sink;
    };
    static constexpr size_t kInPlace = 4;

    const Entry* entryOf(int32_t streamId) const;

    std::array<Entry, kInPlace> m_inPlace;
    size_t m_inPlaceCount = 0;
    std::vector<Entry> m_more;
};
