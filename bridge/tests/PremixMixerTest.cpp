// The mixer thread driven by a scripted clock, with a hook per pass to feed audio or stop the
// mixer there. A fake encoder records what it is given.

#include "bridge/PremixMixer.h"

#include "ScriptedClock.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <vector>

using namespace NsBridge;
using namespace std::chrono_literals;

namespace {

// Takes `frameSamples` 16-bit samples per call when it has them (0: all it is given) and
// answers one byte per call; records every sample it took (when given a record).
class FakeEncoder : public NsCommon::IAudioEncoder {
public:
    FakeEncoder(std::chrono::milliseconds frame, uint64_t frameSamples, std::vector<int16_t>* taken)
        : m_frame(frame), m_frameSamples(frameSamples), m_taken(taken)
    {
    }
    std::chrono::milliseconds GetFrameDuration() const override { return m_frame; }
    bool Configure(const AudioFormat&) override { return true; }
    uint64_t Encode(const DataSpan& input, CBuffer<unsigned char>& output) override
    {
        output.SetSize(0);
        const uint64_t wanted = m_frameSamples == 0 ? input.length / 2 : m_frameSamples;
        if (wanted == 0 || input.length < wanted * 2) {
            return 0;
        }
        if (m_taken != nullptr) {
            const auto* samples = reinterpret_cast<const int16_t*>(input.data);
            m_taken->insert(m_taken->end(), samples, samples + wanted);
        }
        output.SetSize(1);
        output.data[0] = 0xAB;
        return wanted * 2;
    }

private:
    std::chrono::milliseconds m_frame;
    uint64_t m_frameSamples;
    std::vector<int16_t>* m_taken;
};

struct SentFrame {
    uint8_t type;
    uint32_t timestamp;
    std::string name;
    std::vector<uint8_t> payload;
};

SentFrame parse(const uint8_t* bytes, uint32_t length)
{
    const auto be = [&](size_t at) {
        return (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) | (uint32_t{bytes[at + 2]} << 8) |
               bytes[at + 3];
    };
    const uint32_t nameLength = be(5);
    return SentFrame{bytes[0], be(1), std::string(reinterpret_cast<const char*>(bytes + 9), nameLength),
                     std::vector<uint8_t>(bytes + 9 + nameLength, bytes + length)};
}

// A mixer with the scripted clock and fake encoders that all record into `taken`.
struct MixerFixture {
    explicit MixerFixture(uint64_t frameSamples = 1920)
        : clock(std::make_shared<ScriptedClock>()),
          mixer(7, [this](const uint8_t* bytes, uint32_t length) { frames.push_back(parse(bytes, length)); }, clock,
                [this, frameSamples](AudioCodec codec) {
                    return std::make_unique<FakeEncoder>(codec == AudioCodec::Opus ? 40ms : 46ms, frameSamples,
                                                         &taken);
                })
    {
    }

    // Samples numbered from `next` onwards, so the order of everything mixed can be checked.
    void feed(const std::string& nsId, size_t count)
    {
        std::vector<int16_t> samples(count);
        for (auto& sample : samples) {
            sample = static_cast<int16_t>(next++ % 30000 + 1);
        }
        mixer.addPremixAudio(nsId, "stream-" + nsId, reinterpret_cast<const uint8_t*>(samples.data()), count * 2);
    }

    // From a hook: the mixer ends after this pass, and the test may go on.
    void finish()
    {
        mixer.requestStop();
        std::lock_guard<std::mutex> lock(doneMutex);
        done = true;
        doneChanged.notify_all();
    }

    // On the test thread: waits (bounded) for finish(), then joins the mixer.
    void runUntilFinished()
    {
        {
            std::unique_lock<std::mutex> lock(doneMutex);
            EXPECT_TRUE(doneChanged.wait_for(lock, 30s, [this] { return done; }));
            done = false;
        }
        mixer.stopPremix();
    }

    std::mutex doneMutex;
    std::condition_variable doneChanged;
    bool done = false;
    std::shared_ptr<ScriptedClock> clock;
    std::vector<SentFrame> frames; // written by the mixer thread, read after it was joined
    std::vector<int16_t> taken;
    int64_t next = 0;
    CPremixMixer mixer;
};

std::vector<int16_t> numbered(int64_t from, size_t count)
{
    std::vector<int16_t> samples(count);
    for (size_t i = 0; i < count; ++i) {
        samples[i] = static_cast<int16_t>((from + static_cast<int64_t>(i)) % 30000 + 1);
    }
    return samples;
}

} // namespace

TEST(PremixMixer, SendsOneFrameEveryFortyMillisecondsStampedFromTheStartOfMixing)
{
    MixerFixture fixture;
    fixture.clock->onSleep = [&](int pass) {
        fixture.feed("s1", 960); // 20 ms at 48 kHz, what one pass mixes
        if (pass == 50) {
            fixture.finish();
        }
    };
    fixture.mixer.startPremix(AudioCodec::Opus, "host");
    EXPECT_EQ(fixture.mixer.getPremixSampleRate(), 48000u);
    // The mixer waits for the first audio; the time until then does not count.
    fixture.clock->advance(5s);
    fixture.feed("s1", 960);
    fixture.runUntilFinished();

    ASSERT_EQ(fixture.frames.size(), 24u); // pass 50 is stopped before it mixes
    for (size_t i = 0; i < fixture.frames.size(); ++i) {
        const SentFrame& frame = fixture.frames[i];
        EXPECT_EQ(frame.type, 3);
        EXPECT_EQ(frame.name, "allMixed");
        EXPECT_EQ(frame.timestamp, 40 * (i + 1));
        EXPECT_EQ(frame.payload, std::vector<uint8_t>{0xAB});
    }
    // One stream delivering in time comes out unchanged and in order.
    EXPECT_EQ(fixture.taken, numbered(0, fixture.taken.size()));
    EXPECT_EQ(fixture.taken.size(), 24u * 1920);
}

TEST(PremixMixer, NellymoserPacesAtTwentyThreeMillisecondsAt22050Hz)
{
    MixerFixture fixture(0);
    fixture.clock->onSleep = [&](int pass) {
        if (pass == 10) {
            fixture.finish();
        }
    };
    fixture.feed("s1", 100);
    fixture.mixer.startPremix(AudioCodec::Speex, "host"); // anything but Opus is Nellymoser
    fixture.runUntilFinished();
    EXPECT_EQ(fixture.mixer.getPremixCodec(), AudioCodec::Nelly);
    EXPECT_EQ(fixture.mixer.getPremixSampleRate(), 22050u);
    // Each pass mixes ceil(23 ms x 22.05) = 508 samples: the stream's 100 at the end of the
    // first, then silence.
    ASSERT_EQ(fixture.frames.size(), 1u);
    EXPECT_EQ(fixture.frames[0].timestamp, 23u);
    ASSERT_EQ(fixture.taken.size(), 508u);
    EXPECT_EQ(std::vector<int16_t>(fixture.taken.begin() + 408, fixture.taken.end()), numbered(0, 100));
}

TEST(PremixMixer, LateWakeUpsCatchUpWithTheClock)
{
    struct Case {
        std::chrono::nanoseconds lateness;
        int passes;
    };
    // 0.9 ms late every pass loses 0.9 ms of samples to whole-millisecond rounding each time;
    // 37 ms late every pass is a slow machine.
    for (const auto& c : {Case{900us, 200}, Case{37ms, 60}, Case{0ns, 100}}) {
        MixerFixture fixture(0);
        fixture.clock->lateness = c.lateness;
        IPremixClock::TimePoint started;
        IPremixClock::TimePoint stopped;
        fixture.clock->onSleep = [&](int pass) {
            fixture.feed("s1", 4000);
            if (pass == c.passes) {
                stopped = fixture.clock->now();
                fixture.finish();
            }
        };
        fixture.mixer.setRecording(true); // keep everything fed, so only the pace limits the mix
        started = fixture.clock->now();
        fixture.mixer.startPremix(AudioCodec::Opus, "host");
        fixture.feed("s1", 10);
        fixture.runUntilFinished();
        // Mixed up to the last pass before the stop; never 256 samples or more behind it.
        const auto lastPass = stopped - (20ms + c.lateness);
        const auto due = std::chrono::duration_cast<std::chrono::milliseconds>(lastPass - started).count() * 48;
        const auto mixed = static_cast<int64_t>(fixture.taken.size());
        EXPECT_GT(mixed, due - 256) << c.lateness.count();
        EXPECT_LE(mixed, due + 48) << c.lateness.count();
    }
}

TEST(PremixMixer, OffAndOnAgainMixesWhatWasLeftAndStampsAfresh)
{
    MixerFixture fixture;
    int stopAt = 8;
    fixture.clock->onSleep = [&](int pass) {
        fixture.feed("s1", 960);
        if (pass == stopAt) {
            fixture.finish();
        }
    };
    fixture.mixer.startPremix(AudioCodec::Opus, "host");
    fixture.feed("s1", 960);
    fixture.runUntilFinished();
    ASSERT_EQ(fixture.frames.size(), 3u);
    // Stopped: nothing mixes, the buffer keeps what arrives.
    fixture.feed("s1", 960);

    stopAt = fixture.clock->sleeps() + 8;
    fixture.mixer.startPremix(AudioCodec::Opus, "host");
    fixture.runUntilFinished();
    ASSERT_EQ(fixture.frames.size(), 6u);
    EXPECT_EQ(fixture.frames[3].timestamp, 40u);
    EXPECT_EQ(fixture.frames[5].timestamp, 120u);
    // The second mixer went on from where the first one stopped (the first encoder's
    // unencoded half frame is gone with it).
    const auto& taken = fixture.taken;
    EXPECT_EQ(std::vector<int16_t>(taken.begin(), taken.begin() + 3 * 1920), numbered(0, 3 * 1920));
    EXPECT_EQ(std::vector<int16_t>(taken.begin() + 3 * 1920, taken.end()), numbered(7 * 960, 3 * 1920));
}

TEST(PremixMixer, NothingIsSentWithoutAudioAndStopEndsTheWait)
{
    MixerFixture fixture;
    fixture.mixer.startPremix(AudioCodec::Opus, "host");
    fixture.mixer.stopPremix();
    EXPECT_TRUE(fixture.frames.empty());
    EXPECT_EQ(fixture.clock->sleeps(), 0);

    // A stream that went quiet: passes go by without frames.
    fixture.clock->onSleep = [&](int pass) {
        if (pass == 20) {
            fixture.finish();
        }
    };
    fixture.feed("s1", 1920);
    fixture.mixer.startPremix(AudioCodec::Opus, "host");
    fixture.runUntilFinished();
    EXPECT_EQ(fixture.frames.size(), 1u);
    EXPECT_EQ(fixture.clock->sleeps(), 20);
}

TEST(PremixMixer, AnEncoderThatCannotBeSetUpStartsNoMixer)
{
    auto clock = std::make_shared<ScriptedClock>();
    int sent = 0;
    CPremixMixer mixer(1, [&](const uint8_t*, uint32_t) { ++sent; }, clock,
                       [](AudioCodec) { return std::unique_ptr<NsCommon::IAudioEncoder>(); });
    std::vector<int16_t> samples(4000, 5);
    mixer.addPremixAudio("s1", "x", reinterpret_cast<const uint8_t*>(samples.data()), samples.size() * 2);
    mixer.startPremix(AudioCodec::Opus, "host");
    mixer.stopPremix();
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(clock->sleeps(), 0);
}

TEST(PremixMixer, MayBeDestroyedFromItsOwnSink)
{
    // The owner's last reference can go inside a send, on the mixer thread: the mixer is then
    // destroyed there, and its thread must end its pass without touching what went.
    auto clock = std::make_shared<ScriptedClock>();
    const std::weak_ptr<ScriptedClock> watched = clock;
    std::promise<void> started;
    std::shared_future<void> startReturned = started.get_future().share();
    std::promise<void> destroyed;
    std::unique_ptr<CPremixMixer> mixer;
    mixer = std::make_unique<CPremixMixer>(
        3,
        [&mixer, &destroyed, startReturned](const uint8_t*, uint32_t) {
            startReturned.wait();
            mixer.reset();
            destroyed.set_value();
        },
        clock, [](AudioCodec) { return std::make_unique<FakeEncoder>(46ms, 0, nullptr); });
    std::vector<int16_t> samples(960, 1);
    mixer->addPremixAudio("s1", "x", reinterpret_cast<const uint8_t*>(samples.data()), samples.size() * 2);
    mixer->startPremix(AudioCodec::Nelly, "host");
    clock.reset();
    started.set_value();
    ASSERT_EQ(destroyed.get_future().wait_for(30s), std::future_status::ready);
    // The thread holds the clock until it has ended.
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (!watched.expired() && std::chrono::steady_clock::now() < limit) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(watched.expired());
}
