#include "bridge/PremixMixer.h"

#include "bridge/MediaFrame.h"

#include <boost/log/trivial.hpp>

#include <cstring>

namespace NsBridge {

namespace {

using Milliseconds = std::chrono::milliseconds;

constexpr uint64_t kCatchUpSamples = 256; // a late pass catches up once this far behind
constexpr auto kReportInterval = std::chrono::seconds(1);

int64_t wholeMilliseconds(IPremixClock::TimePoint::duration duration)
{
    return std::chrono::duration_cast<Milliseconds>(duration).count();
}

// ceil(ms / 1000 x rate) in integers.
uint64_t samplesIn(int64_t milliseconds, uint32_t rate)
{
    return milliseconds <= 0 ? 0 : (static_cast<uint64_t>(milliseconds) * rate + 999) / 1000;
}

void putUInt32BE(std::vector<uint8_t>& out, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<uint8_t>(value >> shift));
    }
}

} // namespace

CPremixMixer::CPremixMixer(uint32_t connectionId, FrameSink sink, std::shared_ptr<IPremixClock> clock,
                           EncoderFactory makeEncoder)
    : m_connectionId(connectionId)
    , m_sink(std::move(sink))
    , m_clock(std::move(clock))
    , m_makeEncoder(std::move(makeEncoder))
    , m_buffers(m_rate.load())
{
}

CPremixMixer::~CPremixMixer()
{
    stopPremix();
}

void CPremixMixer::startPremix(AudioCodec codec, const std::string& clientName)
{
    stopPremix();
    const bool opus = codec == AudioCodec::Opus;
    const AudioCodec chosen = opus ? AudioCodec::Opus : AudioCodec::Nelly;
    const SampleRateIndex rate = opus ? SampleRateIndex::Rate48000 : SampleRateIndex::Rate22050;
    m_codec.store(chosen);
    m_rate.store(GetSampleRateOfIndex(rate));
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_buffers.setRate(GetSampleRateOfIndex(rate));
        m_stop = false;
    }
    m_encoder = m_makeEncoder(chosen);
    if (m_encoder == nullptr || !m_encoder->Configure(AudioFormat{rate, false, 16})) {
        // Without an encoder nothing could leave, and mixed audio would only pile up.
        BOOST_LOG_TRIVIAL(error) << "ConnectionId=" << m_connectionId << " premix audio encoder "
                                 << GetCodecName(chosen) << " could not be set up; no mixed audio is sent";
        m_encoder.reset();
        return;
    }
    BOOST_LOG_TRIVIAL(debug) << "Premix audio codec is = " << GetCodecName(chosen) << " for client " << clientName;
    m_thread = std::thread([this] { premixLoop(); });
}

void CPremixMixer::requestStop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
}

void CPremixMixer::stopPremix()
{
    if (!m_thread.joinable()) {
        return;
    }
    requestStop();
    m_thread.join();
}

void CPremixMixer::setRecording(bool recording)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_buffers.setRecording(recording);
}

void CPremixMixer::addPremixAudio(const std::string& nsId, const std::string& streamName, const uint8_t* pcm,
                                  uint64_t bytes)
{
    uint64_t dropped = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        dropped = m_buffers.add(nsId, streamName, pcm, bytes);
    }
    m_wake.notify_all();
    if (dropped > 0) {
        BOOST_LOG_TRIVIAL(warning) << "ConnectionId=" << m_connectionId << " streamID " << nsId << " dropping "
                                   << dropped << " samples";
    }
    logBufferReport();
}

void CPremixMixer::logBufferReport()
{
    const IPremixClock::TimePoint now = m_clock->now();
    std::string lines;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_lastReport && now - *m_lastReport <= kReportInterval) {
            return;
        }
        m_lastReport = now;
        lines = m_buffers.report();
    }
    BOOST_LOG_TRIVIAL(debug) << "ConnectionId=" << m_connectionId << lines;
}

void CPremixMixer::erasePremixBuffer(const std::string& nsId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_buffers.erase(nsId);
}

void CPremixMixer::premixLoop()
{
    try {
        runMixing();
    } catch (const std::exception& failure) {
        BOOST_LOG_TRIVIAL(error) << "ConnectionId=" << m_connectionId << " premix mixer ended: " << failure.what();
    } catch (...) {
        BOOST_LOG_TRIVIAL(error) << "ConnectionId=" << m_connectionId << " premix mixer ended: out of memory";
    }
}

bool CPremixMixer::waitForTick(IPremixClock::TimePoint lastTick, Milliseconds half)
{
    do {
        if (half.count() > 0) {
            m_clock->sleepUntil(lastTick + half);
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stop) {
                return false;
            }
        }
    } while (m_clock->now() - lastTick < half);
    return true;
}

void CPremixMixer::runMixing()
{
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_wake.wait(lock, [this] { return m_stop || m_buffers.hasBuffers(); });
        if (m_stop) {
            return;
        }
    }
    const Milliseconds half = std::chrono::duration_cast<Milliseconds>(m_encoder->GetFrameDuration()) / 2;
    const uint32_t rate = m_rate.load();
    const IPremixClock::TimePoint start = m_clock->now();
    IPremixClock::TimePoint lastTick = start;
    uint64_t produced = 0;
    CBuffer<unsigned char> pcm;
    CBuffer<unsigned char> output;
    while (waitForTick(lastTick, half)) {
        const IPremixClock::TimePoint now = m_clock->now();
        uint64_t count = samplesIn(wholeMilliseconds(now - lastTick), rate);
        uint64_t target = produced + count;
        const uint64_t expected = samplesIn(wholeMilliseconds(now - start), rate);
        if (expected > target && expected - target >= kCatchUpSamples) {
            count += expected - target; // a late wake-up catches up; the mixer never slows down
            target = expected;
        }
        uint64_t mixedCount = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            mixedCount = m_buffers.mix(count, m_mixed);
        }
        if (mixedCount > 0) {
            AppendToBuffer(pcm, reinterpret_cast<const unsigned char*>(m_mixed.data()), mixedCount * 2);
            const uint64_t consumed = m_encoder->Encode(UnreadSpan(pcm), output);
            ConsumeFromBuffer(pcm, consumed);
            if (consumed > 0 && output.UnreadCount() > 0) {
                sendFrame(static_cast<uint32_t>(wholeMilliseconds(now - start)), output);
            }
        }
        lastTick = now;
        produced = target;
    }
}

void CPremixMixer::sendFrame(uint32_t timestamp, const CBuffer<unsigned char>& payload)
{
    const size_t nameLength = std::strlen(kMixedStreamName);
    m_frame.clear();
    m_frame.push_back(kMediaAudio);
    putUInt32BE(m_frame, timestamp);
    putUInt32BE(m_frame, static_cast<uint32_t>(nameLength));
    m_frame.insert(m_frame.end(), kMixedStreamName, kMixedStreamName + nameLength);
    const DataSpan body = UnreadSpan(payload);
    m_frame.insert(m_frame.end(), body.data, body.data + body.length);
    m_sink(m_frame.data(), static_cast<uint32_t>(m_frame.size()));
}

} // namespace NsBridge
