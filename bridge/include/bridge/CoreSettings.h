#pragma once
// The worker's settings, read once from config.ini at start-up and never changed afterwards. The
// core server and the WebSocket server each keep a copy; the WebSocket server gives every
// session a copy of its own (the session reads the queue thresholds from it), and the core
// server hands the connection handlers a pointer to its copy, which outlives them.

#include "platform/Config.h"

#include <boost/regex.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace NsBridge {

struct CoreSettings {
    uint32_t BufferSize = 2048;
    uint32_t HeaderBufferSize = 4;
    int32_t httpport = 0;
    uint32_t MaxConnections = 50;
    uint32_t VideoKeyFrameThreshold = 3;
    uint32_t VideoSegmentsToDrop = 2;
    uint32_t AudioFrameThreshold = 40;
    uint32_t AudioFramesToDrop = 20;
    uint32_t DisconnectionThreads = 5;
    int64_t IdleWebSocketDuration = 60; // seconds
    // How long a hand-over waits for its event loop to adopt the socket before it answers:
    // half the supervisor's acknowledgement time-out ([Performance] HttpConnectionTimeout).
    uint32_t HandOverWaitMs = 500;
    // Patterns an RTMP URL must match one of (none: every URL passes). Boost's matcher does
    // not recurse per character, so a long URL cannot exhaust the stack.
    std::vector<boost::regex> RtmpFilterString;
};

// Size of the pieces a fragmented video frame is cut into; set at start-up.
uint32_t GetMaxVideoPacketSize();
void SetMaxVideoPacketSize(uint32_t size);

// Reads the worker's keys. A value that does not convert ends the program with exit code 1
// (after a log line naming the key). DisconnectionThreads 0 is taken as 1, MaxVideoPacketSize
// 0 as 1000; filter patterns that do not compile are logged and skipped. MaxVideoPacketSize,
// DashFragmentSize and AudioSampleBufferCount go into their process-wide settings, and
// MaxUnsentRtmpBytes (what all RTMP connections together hold unsent; 0 or missing: the SDK's
// 256 MiB) into the SDK's.
CoreSettings ReadCoreSettings(const ConfigTree& tree);

// Splits on single blanks and trims every piece; empty pieces stay.
std::vector<std::string> SplitAndTrim(const std::string& text);
std::string Trim(const std::string& text);

} // namespace NsBridge
