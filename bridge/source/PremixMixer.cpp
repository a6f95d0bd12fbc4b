/*
 * Turns the per-stream audio of one connection into a single encoded stream. CPremixMixer owns a
 * Core that the mixer thread shares through a shared_ptr. Producers append PCM under the mutex and
 * notify wake. The thread waits for the first queue, then wakes every half frame, mixes as many
 * samples as the time since its last pass covers, encodes them and hands each media frame to the
 * sink. startPremix picks codec and rate and starts the thread; stopPremix sets stop and joins,
 * except when it is called on the mixer thread itself.
 */
#include "bridge/PremixMixer.h"
#include "bridge/LogText.h"

#include "bridge/MediaFrame.h"
#include "bridge/PremixBuffers.h"

#include <boost/log/trivial.hpp>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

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
    // Rounds up: 23 ms at 22050 Hz is 507150 / 1000, which gives 508, while 20 ms gives exactly
    // 441.
    return milliseconds <= 0 ? 0 : (static_cast<uint64_t>(milliseconds) * rate + 999) / 1000;
}

void putUInt32BE(std::vector<uint8_t>& out, uint32_t value)
{
    // Writes the most significant byte first, so 0x00000102 appends 00 00 01 02.
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<uint8_t>(value >> shift));
    }
}

} // namespace

// Shared by the mixer object and the thread's closure, so a detached thread keeps the core alive
// until it ends.
class CPremixMixer::Core {
public:
    // buffers reads rate, which is declared before it and so is already initialized.
    Core(uint32_t connectionId, FrameSink sink, std::shared_ptr<IPremixClock> clock)
        : connectionId(connectionId), sink(std::move(sink)), clock(std::move(clock)), buffers(rate.load())
    {
    }

    void requestStop();
    void addPremixAudio(const std::string& nsId, const std::string& streamName, const uint8_t* pcm, uint64_t bytes);
    // The mixer thread's whole run.
    void premixLoop();

    const uint32_t connectionId;
    const FrameSink sink;
    const std::shared_ptr<IPremixClock> clock;
    std::atomic<AudioCodec> codec{AudioCodec::Nelly};
    std::atomic<uint32_t> rate{22050};

    std::mutex mutex; // the premix mutex
    CPremixBuffers buffers;
    // Set under the mutex by requestStop and cleared by startPremix; both the first wait and every
    // tick check it.
    bool stop = false;
    std::condition_variable wake;
    // Empty until the first report, so the first add always logs one.
    std::optional<IPremixClock::TimePoint> lastReport;

    // Made by start, then the mixer thread's alone, as are the scratch buffers.
    std::unique_ptr<NsCommon::IAudioEncoder> encoder;
    std::vector<int16_t> mixed;
    std::vector<uint8_t> frame;

private:
    void runMixing();
    // Sleeps until half a frame has passed since `lastTick`; false when asked to stop.
    bool waitForTick(IPremixClock::TimePoint lastTick, Milliseconds half);
    void sendFrame(uint32_t timestamp, const CBuffer<unsigned char>& payload);
    void logBufferReport();
};

CPremixMixer::CPremixMixer(uint32_t connectionId, FrameSink sink, std::shared_ptr<IPremixClock> clock,
                           EncoderFactory makeEncoder)
    : m_makeEncoder(std::move(makeEncoder))
    , m_core(std::make_shared<Core>(connectionId, std::move(sink), std::move(clock)))
{
}

CPremixMixer::~CPremixMixer()
{
    stopPremix();
}

AudioCodec CPremixMixer::getPremixCodec() const
{
    return m_core->codec.load();
}

uint32_t CPremixMixer::getPremixSampleRate() const
{
    return m_core->rate.load();
}

bool CPremixMixer::startPremix(AudioCodec codec, const std::string& clientName)
{
    // A running thread is stopped before the encoder and the rate are replaced.
    stopPremix();
    Core& core = *m_core;
    const bool opus = codec == AudioCodec::Opus;
    // Any codec other than Opus falls back to Nelly at 22050 Hz; Opus runs at 48000 Hz.
    const AudioCodec chosen = opus ? AudioCodec::Opus : AudioCodec::Nelly;
    const SampleRateIndex rate = opus ? SampleRateIndex::Rate48000 : SampleRateIndex::Rate22050;
    core.codec.store(chosen);
    core.rate.store(GetSampleRateOfIndex(rate));
    {
        std::lock_guard<std::mutex> lock(core.mutex);
        // Changed under the mutex because producers may be adding at the same time; a changed rate
        // empties the queues.
        core.buffers.setRate(GetSampleRateOfIndex(rate));
        core.stop = false;
    }
    core.encoder = m_makeEncoder(chosen);
    if (core.encoder == nullptr || !core.encoder->Configure(AudioFormat{rate, false, 16})) {
        // Without an encoder nothing could leave, and mixed audio would only pile up.
        BOOST_LOG_TRIVIAL(error) << "ConnectionId=" << core.connectionId << " premix audio encoder "
                                 << GetCodecName(chosen) << " could not be set up; premixed audio stays off";
        core.encoder.reset();
        return false;
    }
    BOOST_LOG_TRIVIAL(debug) << "Premix audio codec is = " << GetCodecName(chosen) << " for client "
                             << LogText(clientName);
    // The closure copies the core pointer, which keeps the core alive for the thread's whole run.
    m_thread = std::thread([core = m_core] { core->premixLoop(); });
    return true;
}

void CPremixMixer::requestStop()
{
    m_core->requestStop();
}

void CPremixMixer::stopPremix()
{
    if (!m_thread.joinable()) {
        return;
    }
    m_core->requestStop();
    // std::thread cannot join the calling thread itself, so a stop made from the mixer thread
    // detaches it instead.
    if (m_thread.get_id() == std::this_thread::get_id()) {
        m_thread.detach(); // it holds the core and ends after this pass
        return;
    }
    m_thread.join();
}

void CPremixMixer::setRecording(bool recording)
{
    std::lock_guard<std::mutex> lock(m_core->mutex);
    m_core->buffers.setRecording(recording);
}

void CPremixMixer::addPremixAudio(const std::string& nsId, const std::string& streamName, const uint8_t* pcm,
                                  uint64_t bytes)
{
    m_core->addPremixAudio(nsId, streamName, pcm, bytes);
}

void CPremixMixer::erasePremixBuffer(const std::string& nsId)
{
    std::lock_guard<std::mutex> lock(m_core->mutex);
    m_core->buffers.erase(nsId);
}

void CPremixMixer::Core::requestStop()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
    }
    // The notify comes after unlocking. It ends the wait for the first queue; a thread already
    // ticking sees stop after its current sleep.
    wake.notify_all();
}

void CPremixMixer::Core::addPremixAudio(const std::string& nsId, const std::string& streamName, const uint8_t* pcm,
                                        uint64_t bytes)
{
    uint64_t dropped = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        dropped = buffers.add(nsId, streamName, pcm, bytes);
    }
    // Wakes a thread that is still waiting for its first queue. The warning and the report are
    // written outside the lock.
    wake.notify_all();
    if (dropped > 0) {
        BOOST_LOG_TRIVIAL(warning) << "ConnectionId=" << connectionId << " streamID " << LogText(nsId) << " dropping "
                                   << dropped << " samples";
    }
    logBufferReport();
}

void CPremixMixer::Core::logBufferReport()
{
    // Reports at most once per kReportInterval, and exactly one second still counts as too soon.
    // The check and the snapshot of lines happen under the lock; the logging happens after it.
    const IPremixClock::TimePoint now = clock->now();
    std::string lines;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (lastReport && now - *lastReport <= kReportInterval) {
            return;
        }
        lastReport = now;
        lines = buffers.report();
    }
    BOOST_LOG_TRIVIAL(debug) << "ConnectionId=" << connectionId << lines;
}

void CPremixMixer::Core::premixLoop()
{
    // An exception leaving a thread's function ends the process through std::terminate, so each
    // one is logged and only the mixing stops.
    try {
        runMixing();
    } catch (const std::exception& failure) {
        BOOST_LOG_TRIVIAL(error) << "ConnectionId=" << connectionId << " premix mixer ended: " << failure.what();
    } catch (...) {
        BOOST_LOG_TRIVIAL(error) << "ConnectionId=" << connectionId << " premix mixer ended: out of memory";
    }
}

bool CPremixMixer::Core::waitForTick(IPremixClock::TimePoint lastTick, Milliseconds half)
{
    // Loops because a sleep can end before its deadline, and checks stop after each sleep. With
    // half at zero it neither sleeps nor waits.
    do {
        if (half.count() > 0) {
            clock->sleepUntil(lastTick + half);
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stop) {
                return false;
            }
        }
    } while (clock->now() - lastTick < half);
    return true;
}

void CPremixMixer::Core::runMixing()
{
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The clock starts at the first queued audio rather than at startPremix, so the first
        // frame's timestamp is near 0.
        wake.wait(lock, [this] { return stop || buffers.hasBuffers(); });
        if (stop) {
            return;
        }
    }
    // A pass runs every half frame: every 10 ms for a 20 ms frame.
    const Milliseconds half = std::chrono::duration_cast<Milliseconds>(encoder->GetFrameDuration()) / 2;
    const uint32_t samplesPerSecond = rate.load();
    const IPremixClock::TimePoint start = clock->now();
    IPremixClock::TimePoint lastTick = start;
    uint64_t produced = 0;
    CBuffer<unsigned char> pcm;
    CBuffer<unsigned char> output;
    while (waitForTick(lastTick, half)) {
        const IPremixClock::TimePoint now = clock->now();
        // count covers the time since the last pass, truncated to whole milliseconds, and produced
        // sums the targets of earlier passes. Truncation can leave target behind expected, the
        // samples due since start. Once that gap reaches 256 samples, this pass mixes the gap as
        // well.
        uint64_t count = samplesIn(wholeMilliseconds(now - lastTick), samplesPerSecond);
        uint64_t target = produced + count;
        const uint64_t expected = samplesIn(wholeMilliseconds(now - start), samplesPerSecond);
        if (expected > target && expected - target >= kCatchUpSamples) {
            count += expected - target; // a late wake-up catches up; the mixer never slows down
            target = expected;
        }
        uint64_t mixedCount = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // When every queue is empty, mix returns 0 and nothing is encoded or sent. produced
            // still advances, so the silence is skipped rather than made up later.
            mixedCount = buffers.mix(count, mixed);
        }
        if (mixedCount > 0) {
            // The encoder may take fewer bytes than it is given; what it leaves stays in pcm for
            // the next pass.
            AppendToBuffer(pcm, reinterpret_cast<const unsigned char*>(mixed.data()), mixedCount * 2);
            const uint64_t consumed = encoder->Encode(UnreadSpan(pcm), output);
            ConsumeFromBuffer(pcm, consumed);
            if (consumed > 0 && output.UnreadCount() > 0) {
                sendFrame(static_cast<uint32_t>(wholeMilliseconds(now - start)), output);
            }
        }
        lastTick = now;
        produced = target;
    }
}

// The frame holds one media type byte, then the timestamp and the name length as 4-byte big-endian
// values, then kMixedStreamName without its terminator, then the encoded bytes. The frame buffer
// is reused and handed to the sink on the mixer thread.
void CPremixMixer::Core::sendFrame(uint32_t timestamp, const CBuffer<unsigned char>& payload)
{
    const size_t nameLength = std::strlen(kMixedStreamName);
    frame.clear();
    frame.push_back(kMediaAudio);
    putUInt32BE(frame, timestamp);
    putUInt32BE(frame, static_cast<uint32_t>(nameLength));
    frame.insert(frame.end(), kMixedStreamName, kMixedStreamName + nameLength);
    const DataSpan body = UnreadSpan(payload);
    frame.insert(frame.end(), body.data, body.data + body.length);
    sink(frame.data(), static_cast<uint32_t>(frame.size()));
}

} // namespace NsBridge
