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
    if (m_videoKeyFrameThreshold == 0) {
        BOOST_LOG_TRIVIAL(error) << "VideoKeyFrameThreshold of 0 replaced by 3";
        m_videoKeyFrameThreshold = 3;
    }
    if (m_videoSegmentsToDrop >= m_videoKeyFrameThreshold) {
        m_videoSegmentsToDrop = m_videoKeyFrameThreshold - 1;
    }
    if (m_audioFrameThreshold == 0) {
        BOOST_LOG_TRIVIAL(error) << "AudioFrameThreshold of 0 replaced by 40";
        m_audioFrameThreshold = 40;
    }
    if (m_audioFramesToDrop >= m_audioFrameThreshold) {
        m_audioFramesToDrop = m_audioFrameThreshold / 2;
    }
}

void CPacketQueue::Push(uint64_t streamKey, QueuedPacket packet)
{
    Line& line = m_streams[streamKey];
    m_queuedBytes += packet.length;
    line.push_back(std::move(packet));
    if (m_dropAllowed) {
        DropPackets(line);
    }
}

void CPacketQueue::DropPackets(Line& line)
{
    uint32_t keyFrames = 0;
    uint32_t audioFrames = 0;
    for (const QueuedPacket& packet : line) {
        keyFrames += packet.FrameType() == kMediaVideoKeyFrame;
        audioFrames += packet.FrameType() == kMediaAudio;
    }
    const bool videoRule = keyFrames >= m_videoKeyFrameThreshold;
    const bool audioRule = audioFrames >= m_audioFrameThreshold;
    if (!videoRule && !audioRule) {
        return;
    }
    uint32_t keyFramesSeen = 0;
    uint32_t videoRemoved = 0;
    uint32_t audioRemoved = 0;
    bool headOfPiecesRemoved = false; // the video frame the following pieces belong to went
    Line kept;
    for (QueuedPacket& packet : line) {
        const uint8_t type = packet.FrameType();
        bool remove = false;
        if (videoRule && isVideoFrame(type)) {
            keyFramesSeen += type == kMediaVideoKeyFrame;
            remove = keyFramesSeen <= m_videoSegmentsToDrop;
            videoRemoved += remove;
            headOfPiecesRemoved = remove;
        } else if (videoRule && type == kMediaVideoFragment) {
            remove = headOfPiecesRemoved;
        } else if (audioRule && type == kMediaAudio) {
            remove = audioRemoved <= m_audioFramesToDrop;
            audioRemoved += remove;
        }
        if (remove) {
            m_queuedBytes -= packet.length;
        } else {
            kept.push_back(std::move(packet));
        }
    }
    line.swap(kept);
    if (videoRemoved > 0) {
        BOOST_LOG_TRIVIAL(warning) << "Dropped " << videoRemoved << " video frames for " << m_host << " (" << m_ip
                                   << ")";
    }
    if (audioRemoved > 0) {
        BOOST_LOG_TRIVIAL(warning) << "Dropped " << audioRemoved << " audio frames for " << m_host << " (" << m_ip
                                   << ")";
    }
}

std::optional<QueuedPacket> CPacketQueue::PopOldest()
{
    Line* chosen = nullptr;
    for (auto& [key, line] : m_streams) {
        if (!line.empty() && (chosen == nullptr || line.front().timestamp < chosen->front().timestamp)) {
            chosen = &line;
        }
    }
    if (chosen == nullptr) {
        return std::nullopt;
    }
    QueuedPacket packet = std::move(chosen->front());
    chosen->pop_front();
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
    for (const auto& [key, line] : m_streams) {
        if (!line.empty()) {
            return false;
        }
    }
    return true;
}

void CPacketQueue::Clear()
{
    for (auto& [key, line] : m_streams) {
        line.clear();
    }
    m_queuedBytes = 0;
}

} // namespace NsBridge
