#pragma once
// Premixed audio of one browser connection. The stream handlers hand in every played
// stream's audio as 16-bit mono PCM at the premix rate (addPremixAudio, on the I/O loop thread
// of the RTMP connection; it holds the premix mutex only to append); a mixer thread sums what
// the streams have buffered at a steady pace, half an encoder frame per pass, encodes the sum
// as Nellymoser (22050 Hz) or Opus (48000 Hz) and hands each encoded frame to the sink as an
// audio frame of the stream "allMixed", time-stamped in milliseconds since mixing began.
//
// Threads: start and stop come from the connection's dispatcher thread (and the owner's
// destructor); the premix mutex guards the buffers, the stop flag and the wake-up condition.
// The encoder is made by start and then used by the mixer thread alone. Mixing holds the
// mutex for one pass; encoding and sending happen outside it.

#include "bridge/PremixClock.h"

#include "media/AudioEncoder.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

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
    // A running mixer is stopped first. False, logged once, when the encoder cannot be made or
    // configured: then no mixer runs.
    bool startPremix(AudioCodec codec, const std::string& clientName);
    // Ends the mixer thread; the buffers keep what they hold. On the mixer thread itself (from
    // the sink) the thread is only told to end after its pass.
    void stopPremix();
    // Asks the mixer thread to end after its current pass, without waiting for it.
    void requestStop();

    AudioCodec getPremixCodec() const;
    uint32_t getPremixSampleRate() const;
    // While recording, each stream's buffer is cut to its newest 30 s instead of 500 ms (from
    // its next append on). Any thread: a connect sets it from the connection's "Recording".
    void setRecording(bool recording);

    // Appends a stream's PCM (16-bit mono at the premix rate) to its buffer, made on first use,
    // and wakes the mixer. `streamName` is what the stream plays, for the buffer report.
    void addPremixAudio(const std::string& nsId, const std::string& streamName, const uint8_t* pcm, uint64_t bytes);
    // Forgets a stream's buffer (its stream is gone).
    void erasePremixBuffer(const std::string& nsId);

private:
    // What the mixer thread uses; shared with it, so that the mixer may be destroyed on its own
    // thread (inside the sink, when the owner's last reference goes there) and the thread still
    // ends its pass safely.
    class Core;

    const EncoderFactory m_makeEncoder;
    const std::shared_ptr<Core> m_core;
    std::thread m_thread;
};

} // namespace NsBridge
