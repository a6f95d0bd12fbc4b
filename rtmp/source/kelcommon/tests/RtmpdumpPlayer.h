#pragma once
// rtmpdump playing one of nginx's live streams into an FLV file: what nginx's own players
// receive, tag by tag, with the timestamps nginx gave them. And the reading of FLV files.

#include "PeerProcess.h"
#include "TempDir.h"
#include "TestWaits.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace NsTest {

struct FlvTag {
    uint8_t type; // 8 audio, 9 video, 18 data
    unsigned timestamp;
    std::string data;
};

// The tags of an FLV file (header, then tags each followed by its previous-tag size).
inline std::vector<FlvTag> readFlvTags(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    auto byte = [&](size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[at])); };
    auto u24 = [&](size_t at) { return (byte(at) << 16) | (byte(at + 1) << 8) | byte(at + 2); };
    std::vector<FlvTag> tags;
    if (bytes.size() < 13) {
        return tags;
    }
    size_t offset = ((byte(5) << 24) | u24(6)) + 4;
    while (offset + 11 <= bytes.size()) {
        const unsigned size = u24(offset + 1);
        if (offset + 11 + size > bytes.size()) {
            break;
        }
        const unsigned timestamp = u24(offset + 4) | (byte(offset + 7) << 24);
        tags.push_back({static_cast<uint8_t>(byte(offset) & 0x1F), timestamp, bytes.substr(offset + 11, size)});
        offset += 11 + size + 4;
    }
    return tags;
}

class RtmpdumpPlayer {
public:
    RtmpdumpPlayer(const NginxRtmpServer& nginx, const TempDir& folder, const std::string& name)
        : m_nginx(nginx),
          m_name(name),
          m_file(folder / (name + ".flv")),
          m_log(folder / (name + ".rtmpdump.log")),
          m_process({"/usr/bin/rtmpdump", "-q", "-v", "-r", nginx.url() + "/" + name, "-o", m_file}, m_log)
    {
    }

    // What rtmpdump wrote of itself (it is quiet unless something went wrong).
    std::string log() const
    {
        std::ifstream in(m_log);
        return std::string{std::istreambuf_iterator<char>(in), {}};
    }

    // Whether nginx has the player on the stream: what is published from now on reaches it.
    bool waitUntilPlaying(std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        const std::string play = "play: name='" + m_name + "'";
        return m_process.started() &&
               eventually([&] { return m_nginx.errorLog().find(play) != std::string::npos; }, timeout);
    }

    // The audio and video tags it wrote, once it has ended by itself: it ends when nginx tells it
    // that the stream has ended (nginx does with "publish_notify on"). Nothing when it did not
    // end well within `timeout`.
    std::optional<std::vector<FlvTag>> mediaOnceEnded(std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        if (m_process.wait(timeout) != 0) {
            return std::nullopt;
        }
        auto tags = readFlvTags(m_file);
        tags.erase(std::remove_if(tags.begin(), tags.end(),
                                  [](const FlvTag& tag) { return tag.type != 8 && tag.type != 9; }),
                   tags.end());
        return tags;
    }

private:
    const NginxRtmpServer& m_nginx;
    const std::string m_name;
    const std::string m_file;
    const std::string m_log;
    PeerProcess m_process;
};

// The timestamps of the frames (anything with `type` and `timestamp`) of one type, in order.
template <class Frames>
std::vector<unsigned> timestampsOf(const Frames& frames, unsigned type)
{
    std::vector<unsigned> stamps;
    for (const auto& frame : frames) {
        if (static_cast<unsigned>(frame.type) == type) {
            stamps.push_back(frame.timestamp);
        }
    }
    return stamps;
}

} // namespace NsTest
