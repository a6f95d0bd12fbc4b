/*
 * Runs three tests that each drive shared protocol objects from several threads at once: protocol
 * registration from eight threads, one chunk layer whose output is fed back as its own input, and
 * an interpreter answering pings while a slow writer drains its scheduler. Threads share state
 * through atomics, a mutex-guarded deque and the chunk layer, scheduler and sink under test. Each
 * loop that waits on other threads has a deadline of 30 or 60 seconds, so a stall ends the test
 * with failed expectations rather than hanging it.
 */
#include "ChunkTesting.h"
#include "EventTesting.h"
#include "TestWaits.h"

#include "rtmp/MessageInterpreter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

using namespace NsTest;

TEST(ProtocolRegistryThreads, FirstRegistrationFromManyThreadsAtOnce)
{
    // Every thread spins on this flag until all eight exist, so their first registrations overlap
    // as closely as the scheduler allows.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&go, i] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            if (i % 2 == 0) {
                registerRtmpProtocols();
            } else {
                ProtocolManager::RegisterProtocol(ProtocolRtmps, &createRtmpsComponent);
            }
            for (int n = 0; n < 200; ++n) {
                ProtocolManager::GetSupportedProtocols();
                auto sheet = messageSheet(Amf0Data, nullptr, 0);
                // An odd thread has registered only Rtmps, so creating an Rtmp message is checked
                // only once three protocols are listed.
                if (ProtocolManager::GetSupportedProtocols()->size() == 3) {
                    EXPECT_TRUE(ProtocolManager::CreateProtocolMessage(ProtocolRtmp, sheet));
                }
            }
        });
    }
    go = true;
    for (auto& thread : threads) {
        thread.join();
    }
    // After every thread is joined, eight overlapping and repeated registrations are still
    // expected to leave exactly three protocols.
    EXPECT_EQ(ProtocolManager::GetSupportedProtocols()->size(), 3u);
}

// One chunk layer whose outgoing chunks come back as its own input: its writer thread fetches
// while its reader thread pushes, senders schedule from their own threads, and the audio rule
// changes the chunk size in both directions on the way (the writer sends its SetChunkSize itself).
TEST(ChunkLayerThreads, PushAndFetchRunAtOnce)
{
    registerRtmpProtocols();
    auto scheduler = createRtmpScheduler();
    auto chunkifier = makeRtmpChunkifier();
    auto sink = std::make_shared<RecordingSink>();
    chunkifier->setMessageSink(sink);
    chunkifier->setMessagePump(std::dynamic_pointer_cast<IMessagePump>(scheduler));
    // Received SetChunkSize and Abort messages go back into the same chunk layer, so a chunk size
    // the writer announces on output also takes effect on input.
    sink->onMessage = [&](const std::shared_ptr<IMessage>& message) { actAsControlLayer(*chunkifier, message); };

    constexpr int kSenders = 4;
    constexpr int kPerSender = 150;
    std::mutex wireMutex;
    std::condition_variable wireReady;
    // The wire stands for the transport: the writer thread appends fetched chunks and the reader
    // thread takes them in order, both under wireMutex.
    std::deque<std::shared_ptr<IByteBuffer>> wire;
    // Cleared by the reader when it finishes or times out, which ends the writer loop.
    std::atomic<bool> writing{true};

    std::thread writer([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (writing.load() && std::chrono::steady_clock::now() < deadline) {
            // A null chunk means nothing is ready yet, so the writer yields and polls again.
            auto chunk = chunkifier->fetch();
            if (!chunk) {
                std::this_thread::yield();
                continue;
            }
            std::lock_guard<std::mutex> lock(wireMutex);
            wire.push_back(chunk);
            wireReady.notify_one();
        }
    });
    std::thread reader([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        const size_t expected = kSenders * kPerSender;
        for (;;) {
            std::unique_lock<std::mutex> lock(wireMutex);
            // The 10 ms wait lets the deadline be checked even when no chunk arrives.
            wireReady.wait_for(lock, std::chrono::milliseconds(10), [&] { return !wire.empty(); });
            if (std::chrono::steady_clock::now() > deadline) {
                break;
            }
            if (wire.empty()) {
                continue;
            }
            auto bytes = wire.front();
            wire.pop_front();
            // The lock is released before pushing, so the writer can keep appending while the
            // chunk layer parses.
            lock.unlock();
            chunkifier->push(bytes);
            size_t data = 0;
            for (const auto& record : sink->messages) {
                data += record.type == Audio ? 1 : 0;
            }
            if (data == expected) {
                break;
            }
        }
        // Reached on completion or timeout; either way the writer must be stopped, or the join
        // below would wait up to its own deadline.
        writing = false;
    });
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            for (int n = 0; n < kPerSender; ++n) {
                // Lengths run from 100 to 999 (n = 3 gives 100 + 111 = 211), so most messages
                // exceed the starting chunk size. The first byte carries n as a per-sender
                // sequence number, which fits because n stays below 150.
                std::string payload(static_cast<size_t>(100 + (n * 37) % 900), static_cast<char>('a' + s));
                payload[0] = static_cast<char>(n);
                scheduler->schedule(makeMessage(Audio, payload, static_cast<unsigned>(n * 20 + 1),
                                                static_cast<unsigned>(s + 1)),
                                    s + 1, PriorityAudio);
            }
        });
    }
    for (auto& sender : senders) {
        sender.join();
    }
    // The reader ends only after all audio arrived or its deadline passed, and it then stops the
    // writer, so this join order cannot block.
    reader.join();
    writer.join();

    EXPECT_FALSE(chunkifier->isInputClosed());
    // Messages from different senders may interleave, but each sender's sequence numbers and
    // timestamps (n * 20 + 1) must arrive in order with none missing.
    std::vector<int> next(kSenders, 0);
    size_t audio = 0;
    for (const auto& record : sink->messages) {
        if (record.type != Audio) {
            continue;
        }
        ++audio;
        const int s = static_cast<int>(record.streamId) - 1;
        ASSERT_GE(s, 0);
        ASSERT_LT(s, kSenders);
        EXPECT_EQ(static_cast<uint8_t>(record.payload[0]), next[s]);
        EXPECT_EQ(record.timestamp, static_cast<unsigned>(next[s] * 20 + 1));
        ++next[s];
    }
    EXPECT_EQ(audio, static_cast<size_t>(kSenders * kPerSender));
}

// A burst of pings from a peer that reads: the writer (a thread that sends one message every
// 20 µs) falls behind the reader for a while, and still every ping is answered.
TEST(InterpreterThreads, ABurstOfPingsIsAnsweredWhileTheWriterMakesProgress)
{
    registerRtmpProtocols();
    auto scheduler = createRtmpScheduler();
    auto interpreter = NsCommon::queryAs<IMessageInterpreter>(createRtmpInterpreter(false), IID_IMessageInterpreter);
    interpreter->setScheduler(scheduler);
    auto sink = NsCommon::queryAs<IMessageSink>(NsCommon::asRoot<IMessageInterpreter>(interpreter), IID_IMessageSink);
    // The writer thread drains the scheduler through its pump interface, standing in for the chunk
    // layer.
    auto pump = NsCommon::queryAs<IMessagePump>(NsCommon::asRoot<IMessageScheduler>(scheduler), IID_IMessagePump);

    constexpr unsigned kPings = 3000;
    std::atomic<unsigned> answered{0};
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop.load()) {
            auto message = pump->fetch();
            if (!message) {
                std::this_thread::yield();
                continue;
            }
            // Written: the next fetch takes it off the queue.
            setPropertyValue<unsigned>(message, PropBytesChunked, message->getPayload()->getSize());
            ++answered;
            // The 20 µs pause per message lets the 3000 pings queue up faster than they are
            // written.
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    });
    for (unsigned i = 0; i < kPings; ++i) {
        // Each ping carries i in its last two bytes, so no two pings are alike.
        sink->PushMessage(makeMessage(UserControl, bytesOf({0, 6, 0, 0, int(i >> 8) & 0xFF, int(i & 0xFF)})));
    }
    // Waits up to 30 seconds for the scheduler to hold nothing pending; the counter must then show
    // exactly one written message per ping.
    eventually([&] { return scheduler->getTotalPending() == 0; }, std::chrono::seconds(30));
    stop = true;
    writer.join();
    EXPECT_EQ(answered.load(), kPings);
}
