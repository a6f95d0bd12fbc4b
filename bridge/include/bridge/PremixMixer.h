#pragma once
// Premixed audio of one browser connection. The stream handlers hand in every played
// stream's audio as 16-bit mono PCM at the premix rate (addPremixAudio, on the RTMP reader
// threads); a mixer thread sums what the streams have buffered at a steady pace, half an
// encoder frame per pass, encodes the sum as Nellymoser (22050 Hz) or Opus (48000 Hz) and
// hands each encoded frame to the sink as an audio frame of the stream "allMixed", time-stamped
// in milliseconds since mixing began.
//
// Threads: start and stop come from the connection's dispatcher thread (and the owner's
// destructor); the premix mutex guards the buffers, the stop flag and the wake-up condition.
// The encoder is made by start and then used by the mixer thread alone. Mixing holds the
// mutex for one pass; encoding and sending happen outside it.

#include "bridge/PremixBuffers.h"
#include "bridge/PremixClock.h"

#include "media/AudioEncoder.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace NsBridge {

class CPremixMixer {
public:
    static constexpr const char* kMixedStreamName = "allMixed";

    // Receives one whole binary frame for the browser, on the mixer thread.
    using FrameSink = std::function<void(const uint8_t* frame, uint32_t length)>;
    using EncoderFactory = std::function<std::unique_ptr<NsCommon::IAudioEncoder>(AudioCodec)>;

    CPremixMixer(uint32_t connectionId, FrameSink sink, std::shared_ptr<IPremixClock> clock = MakeSteadyPremixClock(),
                 EncoderFactory makeEncoder = CreateAudioEncoder);
    ~CPremixMixer();
    CPremixMixer(const CPremixMixer&) = delete;
    CPremixMixer& operator=(const CPremixMixer&) = delete;

    // Opus mixes at 48000 Hz; every other codec means Nellymoser at 22050 Hz. Makes and
    // configures a new encoder and starts the mixer thread, which waits for the first audio.
    // A running mixer is stopped first.
    void startPremix(AudioCodec codec, const std::string& clientName);
    // Ends the mixer thread; the buffers keep what they hold.
    void stopPremix();
    // Asks the mixer thread to end after its current pass, without waiting for it.
    void requestStop();

    AudioCodec getPremixCodec() const { return m_codec.load(); }
    uint32_t getPremixSampleRate() const { return m_rate.load(); }
    void setRecording(bool recording);

    // Appends a stream's PCM (16-bit mono at the premix rate) to its buffer, made on first use,
    // and wakes the mixer. `streamName` is what the stream plays, for the buffer report.
    void addPremixAudio(const std::string& nsId, const std::string& streamName, const uint8_t* pcm, uint64_t bytes);
    // Forgets a stream's buffer (its stream is gone).
    void erasePremixBuffer(const std::string& nsId);

private:
    void premixLoop();
    void runMixing();
    // Sleeps until half a frame has passed since `lastTick`; false when asked to stop.
    bool waitForTick(IPremixClock::TimePoint lastTick, std::chrono::milliseconds half);
    void sendFrame(uint32_t timestamp, const CBuffer<unsigned char>& payload);
    void logBufferReport();

    const uint32_t m_connectionId;
    const FrameSink m_sink;
    const std::shared_ptr<IPremixClock> m_clock;
    const EncoderFactory m_makeEncoder;

    std::atomic<AudioCodec> m_codec{AudioCodec::Nelly};
    std::atomic<uint32_t> m_rate{22050};

    std::mutex m_mutex; // the premix mutex
    CPremixBuffers m_buffers;
    bool m_stop = false;
    std::condition_variable m_wake;
    std::optional<IPremixClock::TimePoint> m_lastReport;

    std::unique_ptr<NsCommon::IAudioEncoder> m_encoder;
    std::thread m_thread;

    // The mixer thread's own, reused pass after pass.
    std::vector<int16_t> m_mixed;
    std::vector<uint8_t> m_frame;
};

} // namespace NsBridge
