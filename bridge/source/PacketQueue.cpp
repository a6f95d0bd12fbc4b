/*
 * Holds outgoing packets in one FIFO line per stream key and hands them out by smallest front
 * timestamp across all streams, while dropping whole video segments or older audio from a line
 * that has grown past the configured thresholds. Configure sets those thresholds; Push appends to
 * a line and, when dropping is allowed, prunes that line; PopOldest takes the earliest front
 * packet. A line leaves the map as soon as it is empty, so every line in the map has a front
 * packet, and one removed map node is kept as a spare for the next new stream. m_queuedBytes
 * follows every add and removal.
 */
#include "bridge/PacketQueue.h"

#include "bridge/MediaFrame.h"

#include <boost/log/trivial.hpp>

namespace NsBridge {

namespace {

bool isVideoFrame(uint8_t type)
{
    return type == kMediaVideo || type == kMediaVideoKeyFrame;
}

} // namespace

void CPacketQueue::Configure(const CoreSettings& settings, const std::string& host, const std::string& ip)
{
    m_host = host;
    m_ip = ip;
    m_videoKeyFrameThreshold = settings.VideoKeyFrameThreshold;
    m_videoSegmentsToDrop = settings.VideoSegmentsToDrop;
    m_audioFrameThreshold = settings.AudioFrameThreshold;
    m_audioFramesToDrop = settings.AudioFramesToDrop;
    // A zero threshold would make its rule fire on every push, since any count is at least 0.
    if (m_videoKeyFrameThreshold == 0) {
        BOOST_LOG_TRIVIAL(error) << "VideoKeyFrameThreshold of 0 replaced by 3";
        m_videoKeyFrameThreshold = 3;
    }
    // At least one segment stays: with a threshold of 3 and 5 to drop, only 2 are dropped, so the
    // third keyframe and its frames remain.
    if (m_videoSegmentsToDrop >= m_videoKeyFrameThreshold) {
        m_videoSegmentsToDrop = m_videoKeyFrameThreshold - 1;
    }
    if (m_audioFrameThreshold == 0) {
        BOOST_LOG_TRIVIAL(error) << "AudioFrameThreshold of 0 replaced by 40";
        m_audioFrameThreshold = 40;
    }
    // For example, a threshold of 40 with 50 to drop becomes 20.
    if (m_audioFramesToDrop >= m_audioFrameThreshold) {
        m_audioFramesToDrop = m_audioFrameThreshold / 2;
    }
}

void CPacketQueue::Push(uint64_t streamKey, QueuedPacket packet)
{
    auto line = m_streams.find(streamKey);
    if (line == m_streams.end()) {
        line = AddLine(streamKey);
    }
    m_queuedBytes += packet.length;
    line->second.push_back(std::move(packet));
    // Only the line just pushed to is checked; if nothing in it survived, it is removed so that
    // PopOldest never meets an empty line.
    if (m_dropAllowed) {
        DropPackets(line->second);
        if (line->second.empty()) {
            RemoveLine(line);
        }
    }
}

CPacketQueue::Lines::iterator CPacketQueue::AddLine(uint64_t streamKey)
{
    // Reuses the node RemoveLine kept, so a stream that comes and goes does not allocate a map
    // node each time; RemoveLine is only reached with an empty line, so the reused line starts
    // empty.
    if (m_spareLine.empty()) {
        return m_streams.try_emplace(streamKey).first;
    }
    m_spareLine.key() = streamKey;
    return m_streams.insert(std::move(m_spareLine)).position;
}

void CPacketQueue::RemoveLine(Lines::iterator line)
{
    // At most one spare node is kept; further empty lines are erased.
    if (m_spareLine.empty()) {
        m_spareLine = m_streams.extract(line);
    } else {
        m_streams.erase(line);
    }
}

void CPacketQueue::DropPackets(Line& line)
{
    // The first pass only decides whether any rule applies; decoder configurations count as
    // neither keyframes nor audio.
    uint32_t keyFrames = 0;
    uint32_t audioFrames = 0;
    bool configurationReplaced = false; // a configuration follows another with nothing between
    bool afterConfiguration = false;    // the frame before was (a piece of) one whose head is here
    for (const QueuedPacket& packet : line) {
        const uint8_t type = packet.FrameType();
        if (packet.decoderConfiguration) {
            // For example, config A, a piece of A, then config B sets this at B, since nothing
            // used A.
            configurationReplaced = configurationReplaced || (afterConfiguration && type != kMediaVideoFragment);
        } else {
            keyFrames += type == kMediaVideoKeyFrame;
            audioFrames += type == kMediaAudio;
        }
        afterConfiguration = packet.decoderConfiguration && (type != kMediaVideoFragment || afterConfiguration);
    }
    const bool videoRule = keyFrames >= m_videoKeyFrameThreshold;
    const bool audioRule = audioFrames >= m_audioFrameThreshold;
    if (!videoRule && !audioRule && !configurationReplaced) {
        return;
    }
    uint32_t keyFramesSeen = 0;
    uint32_t videoRemoved = 0;
    uint32_t audioRemoved = 0;
    uint32_t videoReplaced = 0; // configurations a later one replaced
    uint32_t audioReplaced = 0;
    bool headOfPiecesRemoved = false; // the video frame the following pieces belong to went
    // The frames at the back of `kept` that make up the newest configuration while no frame
    // kept behind it uses it yet: a later configuration replaces them.
    size_t unusedConfiguration = 0;
    Line kept;
    for (QueuedPacket& packet : line) {
        const uint8_t type = packet.FrameType();
        if (packet.decoderConfiguration) {
            // Kept whatever the rules say (the decoder needs it for every frame after it),
            // unless a later configuration comes before any frame that stays.
            if (type != kMediaVideoFragment) {
                for (; unusedConfiguration > 0; --unusedConfiguration) {
                    const uint8_t replaced = kept.back().FrameType();
                    videoReplaced += isVideoFrame(replaced);
                    audioReplaced += replaced == kMediaAudio;
                    m_queuedBytes -= kept.back().length;
                    kept.pop_back();
                }
                unusedConfiguration = 1;
            } else if (unusedConfiguration > 0) {
                ++unusedConfiguration; // a piece of it; a piece whose head already left is in use
            }
            kept.push_back(std::move(packet));
            continue;
        }
        bool remove = false;
        // A segment is a keyframe and the frames after it; frames before the first keyframe have
        // keyFramesSeen 0 and go too. With 2 to drop, K1 P K2 P K3 P leaves K3 P.
        if (videoRule && isVideoFrame(type)) {
            keyFramesSeen += type == kMediaVideoKeyFrame;
            remove = keyFramesSeen <= m_videoSegmentsToDrop;
            videoRemoved += remove;
            headOfPiecesRemoved = remove;
        } else if (videoRule && type == kMediaVideoFragment) {
            remove = headOfPiecesRemoved;
        } else if (audioRule && type == kMediaAudio) {
            // audioRemoved counts only removed frames, so the removals are the line's oldest audio
            // frames in a row.
            remove = audioRemoved <= m_audioFramesToDrop;
            audioRemoved += remove;
        }
        if (remove) {
            m_queuedBytes -= packet.length;
        } else {
            // A kept frame uses the newest configuration, so that configuration can no longer be
            // replaced.
            unusedConfiguration = 0;
            kept.push_back(std::move(packet));
        }
    }
    line.swap(kept);
    // Replaced configurations are logged as drops of their own kind; replaced pieces add to
    // neither count.
    if (videoRemoved + videoReplaced > 0) {
        DropLog(m_videoDrops, "video").Dropped(videoRemoved + videoReplaced);
    }
    if (audioRemoved + audioReplaced > 0) {
        DropLog(m_audioDrops, "audio").Dropped(audioRemoved + audioReplaced);
    }
}

CDroppedFramesLog& CPacketQueue::DropLog(std::unique_ptr<CDroppedFramesLog>& log, const char* kind)
{
    // Created on the first drop of its kind only.
    if (!log) {
        log = std::make_unique<CDroppedFramesLog>(kind, m_host, m_ip);
    }
    return *log;
}

std::optional<QueuedPacket> CPacketQueue::PopOldest()
{
    auto chosen = m_streams.end();
    for (auto line = m_streams.begin(); line != m_streams.end(); ++line) {
        // Strict < keeps the first line in map order on equal timestamps; front() needs no check
        // because no line in the map is empty.
        if (chosen == m_streams.end() || line->second.front().timestamp < chosen->second.front().timestamp) {
            chosen = line;
        }
    }
    if (chosen == m_streams.end()) {
        return std::nullopt;
    }
    QueuedPacket packet = std::move(chosen->second.front());
    chosen->second.pop_front();
    if (chosen->second.empty()) {
        RemoveLine(chosen);
    }
    m_queuedBytes -= packet.length;
    return packet;
}

int32_t CPacketQueue::Count() const
{
    size_t count = 0;
    for (const auto& [key, line] : m_streams) {
        count += line.size();
    }
    return static_cast<int32_t>(count);
}

bool CPacketQueue::IsEmpty() const
{
    // True exactly when no packet is queued, because empty lines never stay in the map.
    return m_streams.empty();
}

void CPacketQueue::Clear()
{
    // The spare node survives a clear.
    m_streams.clear();
    m_queuedBytes = 0;
}

} // namespace NsBridge
