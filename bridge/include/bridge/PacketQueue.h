#pragma once
// The frames of one kind (audio, or video) waiting for one browser: one first-in-first-out
// line per media stream. PopOldest hands out the front frame with the oldest time stamp
// across the lines. While dropping is allowed, a push that lets a line's backlog pass its
// threshold removes old frames of that line:
//  - video: once the line holds VideoKeyFrameThreshold key frames, the video frames in front
//    of the first key frame and the oldest VideoSegmentsToDrop segments go (a segment is a
//    key frame and the video frames up to the next one); the pieces of a fragmented frame
//    (type 6) go with the frame they belong to;
//  - audio: once the line holds AudioFrameThreshold audio frames, its oldest
//    AudioFramesToDrop + 1 audio frames go;
//  - decoder configurations (frames marked so by their sender, with all their pieces) are
//    neither counted nor dropped by these rules, and the AVC configuration starts no segment:
//    a browser decodes nothing of a stream whose configuration it missed. A configuration goes,
//    with its pieces, only when a later one of its line comes before any frame that stays; pieces
//    whose head already left stay, as with any fragmented frame.
// Drops are logged as warnings about once a second per kind (CDroppedFramesLog).
// A line lives only while it holds frames: every stream handler takes a key of its own, so a
// session that keeps making streams would otherwise keep a line for each, and every pop would
// walk them all. The last emptied line is kept aside for the next new key, so a stream whose
// frames leave as fast as they come does not allocate its line again and again.
// Not thread-safe on its own: the session calls it under its mutex.

#include "bridge/CoreSettings.h"
#include "bridge/DroppedFramesLog.h"
#include "bridge/QueuedPacket.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace NsBridge {

class CPacketQueue {
public:
    // Takes the four thresholds with their corrections (a threshold of 0 is replaced and
    // logged; a drop count not below its threshold is lowered) and the labels of the log
    // lines.
    void Configure(const CoreSettings& settings, const std::string& host, const std::string& ip);

    void Push(uint64_t streamKey, QueuedPacket packet);
    std::optional<QueuedPacket> PopOldest();
    int32_t Count() const;
    bool IsEmpty() const;
    void Clear();
    // Bytes of all frames waiting.
    uint64_t GetQueuedBytes() const { return m_queuedBytes; }
    // Streams with frames waiting.
    size_t GetLineCount() const { return m_streams.size(); }

    bool IsDropAllowed() const { return m_dropAllowed; }
    void SetDropAllowed(bool allowed) { m_dropAllowed = allowed; }

    uint32_t GetVideoKeyFrameThreshold() const { return m_videoKeyFrameThreshold; }
    uint32_t GetVideoSegmentsToDrop() const { return m_videoSegmentsToDrop; }
    uint32_t GetAudioFrameThreshold() const { return m_audioFrameThreshold; }
    uint32_t GetAudioFramesToDrop() const { return m_audioFramesToDrop; }

private:
    using Line = std::deque<QueuedPacket>;
    using Lines = std::map<uint64_t, Line>;
    void DropPackets(Line& line);
    // A new, empty line for the key: the spare one when there is one.
    Lines::iterator AddLine(uint64_t streamKey);
    // Takes an emptied line out of the map, keeping it aside for the next new key.
    void RemoveLine(Lines::iterator line);
    // The drop log of one kind of frames, made at the first drop.
    CDroppedFramesLog& DropLog(std::unique_ptr<CDroppedFramesLog>& log, const char* kind);

    Lines m_streams; // only lines that hold frames
    Lines::node_type m_spareLine;
    bool m_dropAllowed = true;
    uint32_t m_videoKeyFrameThreshold = 3;
    uint32_t m_videoSegmentsToDrop = 2;
    uint32_t m_audioFrameThreshold = 40;
    uint32_t m_audioFramesToDrop = 20;
    std::string m_host;
    std::string m_ip;
    uint64_t m_queuedBytes = 0;
    // Last: they may write their held-back counts while they go.
    std::unique_ptr<CDroppedFramesLog> m_videoDrops;
    std::unique_ptr<CDroppedFramesLog> m_audioDrops;
};

} // namespace NsBridge
