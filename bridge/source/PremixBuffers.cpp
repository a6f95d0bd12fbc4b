/*
 * Keeps one queue of 16-bit PCM samples per stream id, all at one sample rate. add appends to a
 * queue and trims it to a time bound, which is wider while recording. mix drains up to one block
 * from every queue into clamped sums, and report describes each queue in milliseconds.
 */
#include "bridge/PremixBuffers.h"
#include "bridge/LogText.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace NsBridge {

void CPremixBuffers::setRate(uint32_t rate)
{
    // Queued samples were counted at the old rate, so all queues are discarded when the rate
    // changes.
    if (rate != m_rate) {
        m_buffers.clear();
        m_rate = rate;
    }
}

int64_t CPremixBuffers::millisecondsOf(uint64_t samples) const
{
    // The result is truncated: 22049 samples at 22050 Hz give 999 ms. A zero rate gives 0 instead
    // of a division by zero.
    return m_rate == 0 ? 0 : static_cast<int64_t>(samples * 1000 / m_rate);
}

uint64_t CPremixBuffers::add(const std::string& nsId, const std::string& streamName, const uint8_t* pcm,
                             uint64_t bytes)
{
    auto found = m_buffers.find(nsId);
    if (found == m_buffers.end()) {
        found = m_buffers.emplace(nsId, Buffer{}).first;
        // Reserves room for one and a half times the normal bound, so appends up to that size do
        // not reallocate.
        const double reserved = std::ceil(static_cast<double>(kMaxBufferedMs) / 1000 * m_rate * 1.5);
        found->second.samples.reserve(static_cast<size_t>(reserved));
    }
    Buffer& buffer = found->second;
    buffer.streamName = streamName;
    // Two bytes make one sample, so an odd trailing byte is ignored; samples are copied in host
    // byte order.
    const uint64_t count = bytes / 2;
    const size_t before = buffer.samples.size();
    buffer.samples.resize(before + count);
    if (count > 0) {
        std::memcpy(buffer.samples.data() + before, pcm, count * 2);
    }

    const int64_t bound = m_recording ? kMaxRecordingMs : kMaxBufferedMs;
    const int64_t buffered = millisecondsOf(buffer.samples.size());
    if (buffered <= bound) {
        return 0;
    }
    // Drops the oldest samples covering the excess, never more than are queued: 100 ms over the
    // bound at 22050 Hz drops 2205 samples.
    const uint64_t dropped =
        std::min<uint64_t>(static_cast<uint64_t>(buffered - bound) * m_rate / 1000, buffer.samples.size());
    buffer.samples.erase(buffer.samples.begin(), buffer.samples.begin() + static_cast<std::ptrdiff_t>(dropped));
    return dropped;
}

uint64_t CPremixBuffers::mix(uint64_t count, std::vector<int16_t>& mixed)
{
    mixed.assign(count, 0);
    const bool anySamples = std::any_of(m_buffers.begin(), m_buffers.end(),
                                        [](const auto& entry) { return !entry.second.samples.empty(); });
    // When every queue is empty, mixed holds count zeros and the 0 returned tells the caller
    // nothing was mixed.
    if (!anySamples) {
        return 0;
    }
    m_sums.assign(count, 0);
    for (auto& [nsId, buffer] : m_buffers) {
        // A queue shorter than count fills only the tail of the block: 100 samples in a 441-sample
        // block land at indices 341 to 440.
        const uint64_t taken = std::min<uint64_t>(buffer.samples.size(), count);
        const uint64_t first = count - taken; // a stream that is behind plays at the end
        for (uint64_t i = 0; i < taken; ++i) {
            m_sums[first + i] += buffer.samples[i];
        }
        buffer.samples.erase(buffer.samples.begin(), buffer.samples.begin() + static_cast<std::ptrdiff_t>(taken));
    }
    for (uint64_t i = 0; i < count; ++i) {
        mixed[i] = static_cast<int16_t>(std::clamp<int64_t>(m_sums[i], std::numeric_limits<int16_t>::min(),
                                                            std::numeric_limits<int16_t>::max()));
    }
    return count;
}

std::string CPremixBuffers::report() const
{
    std::string lines;
    for (const auto& [nsId, buffer] : m_buffers) {
        lines += " StreamID = \"" + LogText(nsId) + "\" playing \"" + LogText(buffer.streamName) + "\" has " +
                 std::to_string(millisecondsOf(buffer.samples.size())) + "ms of data\r\n";
    }
    return lines;
}

} // namespace NsBridge
