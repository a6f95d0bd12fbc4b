#pragma once
// The core server as a connection or stream handler sees it: keeps every JSON message and every
// media frame sent to the browser, with a wait for frames (the premix mixer sends from a thread
// of its own).

#include "bridge/ICalvaneServer.h"

#include <json/value.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace NsBridgeTest {

class RecordingServer : public NsBridge::ICalvaneServer {
public:
    struct Binary {
        uint32_t clientId;
        uint64_t streamKey;
        std::vector<uint8_t> bytes;
        bool decoderConfiguration;
    };

    bool start() override { return true; }
    void stop() override {}
    void closeClient(uint32_t) override {}
    void closeAllClients() override {}
    bool isPacketDropAllowed(uint32_t) override { return true; }
    void allowPacketDrop(uint32_t, bool) override {}
    uint32_t sendJsonMessage(uint32_t, const Json::Value& value, int64_t) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        texts.push_back(value);
        return 1;
    }
    uint32_t sendTextMessage(uint32_t, const std::string&, int64_t) override { return 1; }
    uint32_t sendMediaFrame(uint32_t clientId, NsBridge::IConnectionHandler*, uint64_t streamKey,
                            NsBridge::QueuedPacket frame) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        binaries.push_back({clientId, streamKey,
                            std::vector<uint8_t>(frame.buffer.get(), frame.buffer.get() + frame.length),
                            frame.decoderConfiguration});
        changed.notify_all();
        return frame.length;
    }
    uint32_t sendMethodNotFound(uint32_t, const std::string&, const std::string&, const std::string&, int64_t) override
    {
        return 1;
    }

    // Waits (bounded) until at least `count` binary frames were sent.
    bool waitForFrames(size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return binaries.size() >= count; });
    }

    size_t frameCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return binaries.size();
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Json::Value> texts;
    std::vector<Binary> binaries;
};

} // namespace NsBridgeTest
