#pragma once
// The premix buffers of one connection: per browser stream id ("nsId") the 16-bit mono samples
// at the premix rate that the stream has delivered and the mixer has not taken yet, oldest
// first, and the mixing of one period from all of them.
//
// No lock of its own: the mixer guards it with its premix mutex.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace NsBridge {

class CPremixBuffers {
public:
    // Without Recording a buffer is cut to this much audio after each append.
    static constexpr int64_t kMaxBufferedMs = 500;
    // With Recording the cut is this long, so a stream delivering faster than real time
    // cannot exhaust memory.
    static constexpr int64_t kMaxRecordingMs = 30000;

    explicit CPremixBuffers(uint32_t rate) : m_rate(rate) {}

    uint32_t getRate() const { return m_rate; }
    // Buffered samples are at the old rate, so a new rate starts from empty buffers.
    void setRate(uint32_t rate);
    void setRecording(bool recording) { m_recording = recording; }

    // Appends native-order 16-bit samples (any alignment) to the stream's buffer, made on
    // first use, and records the stream's name for the report. Answers how many of the
    // oldest samples were dropped to keep the buffer within its bound.
    uint64_t add(const std::string& nsId, const std::string& streamName, const uint8_t* pcm, uint64_t bytes);

    void erase(const std::string& nsId) { m_buffers.erase(nsId); }
    bool hasBuffers() const { return !m_buffers.empty(); }

    // Mixes the next `count` samples of every stream into `mixed` (resized to `count`) and
    // removes them from the buffers. A stream holding fewer is aligned to the end of the
    // period, silence before it; sums are clamped to 16 bits. Answers `count`, or 0 when no
    // buffer holds a sample.
    uint64_t mix(uint64_t count, std::vector<int16_t>& mixed);

    // One line per stream: ` StreamID = "<nsId>" playing "<name>" has <ms>ms of data` + CR LF,
    // the browser's nsId and stream name escaped, so that neither can start a line of its own.
    std::string report() const;

private:
    struct Buffer {
        std::string streamName;
        std::vector<int16_t> samples;
    };

    int64_t millisecondsOf(uint64_t samples) const;

    uint32_t m_rate;
    bool m_recording = false;
    std::map<std::string, Buffer> m_buffers;
    std::vector<int64_t> m_sums; // reused by every mixing pass
};

} // namespace NsBridge
