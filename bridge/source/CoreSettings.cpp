/*
 * Builds a CoreSettings value from a configuration tree. Absent keys keep the struct's defaults,
 * and out-of-range values are replaced by fixed fallbacks. Along the way it sets process-wide
 * values: the maximum video packet size, the DASH fragment size, the audio sample buffer count and
 * the maximum unsent RTMP bytes. Some keys are read only so that a badly typed value fails here.
 * Trim and SplitAndTrim cut the access-control filter string into regex pieces.
 */
#include "bridge/CoreSettings.h"

#include "media/DashSettings.h"

#include "rtmp/MessageScheduler.h"

#include <boost/log/trivial.hpp>

#include <atomic>
#include <cctype>

namespace NsBridge {

namespace {

// This is the value until settings are read, and the setter never stores zero.
std::atomic<uint32_t> g_maxVideoPacketSize{1000};

template <typename T>
void readInto(const ConfigTree& tree, const char* key, T& field)
{
    // The field's present value is the default handed to GetConfigValue.
    field = GetConfigValue<T>(tree, key, field);
}

} // namespace

uint32_t GetMaxVideoPacketSize()
{
    return g_maxVideoPacketSize.load();
}

void SetMaxVideoPacketSize(uint32_t size)
{
    g_maxVideoPacketSize.store(size == 0 ? 1000 : size);
}

std::string Trim(const std::string& text)
{
    size_t begin = 0;
    size_t end = text.size();
    // The cast keeps bytes above 127 from reaching std::isspace as negative values, which is
    // undefined behaviour.
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) {
        ++begin;
    }
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) {
        --end;
    }
    // An all-blank text ends with begin equal to end and yields an empty string.
    return text.substr(begin, end - begin);
}

std::vector<std::string> SplitAndTrim(const std::string& text)
{
    std::vector<std::string> pieces;
    size_t start = 0;
    while (true) {
        // Splits on single spaces only: "a  b" gives "a", "" and "b", and an empty text gives one
        // empty piece; tabs are trimmed only at the ends of a piece.
        const size_t blank = text.find(' ', start);
        pieces.push_back(Trim(text.substr(start, blank == std::string::npos ? std::string::npos : blank - start)));
        if (blank == std::string::npos) {
            return pieces;
        }
        start = blank + 1;
    }
}

CoreSettings ReadCoreSettings(const ConfigTree& tree)
{
    CoreSettings settings;
    readInto(tree, "Global.httpport", settings.httpport);
    readInto(tree, "Performance.BufferSize", settings.BufferSize);
    readInto(tree, "Performance.HeaderBufferSize", settings.HeaderBufferSize);
    // The DASH packagers' segment sizes, process-wide; kept at their defaults when absent.
    if (const auto groups = ReadConfigValue<uint32_t>(tree, "Performance.DashFragmentSize")) {
        SetDashFragmentSize(*groups);
    }
    if (const auto samples = ReadConfigValue<uint32_t>(tree, "Performance.AudioSampleBufferCount")) {
        SetAudioSampleBufferCount(*samples);
    }
    // Read for their conversion only: a bad value is a start-up error like any other.
    for (const char* key : {"Performance.DummyDataSize", "Performance.ZeroDurationFrameTime"}) {
        ReadConfigValue<uint32_t>(tree, key);
    }
    for (const char* key : {"Performance.AvoidVideoPackaging", "Performance.SendDummyData",
                            "LoadControl.AllowRepublishingCores", "LoadControl.AllowRepackagingCores"}) {
        ReadConfigValue<bool>(tree, key);
    }
    readInto(tree, "Performance.VideoKeyFrameThreshold", settings.VideoKeyFrameThreshold);
    if (settings.VideoKeyFrameThreshold == 0) {
        settings.VideoKeyFrameThreshold = 3;
    }
    readInto(tree, "Performance.VideoSegmentsToDrop", settings.VideoSegmentsToDrop);
    // The drop count must stay below the threshold: with threshold 3, a configured 4 becomes 2.
    if (settings.VideoSegmentsToDrop >= settings.VideoKeyFrameThreshold) {
        settings.VideoSegmentsToDrop = 2;
    }
    readInto(tree, "Performance.AudioFrameThreshold", settings.AudioFrameThreshold);
    if (settings.AudioFrameThreshold == 0) {
        settings.AudioFrameThreshold = 40;
    }
    // Left at its default when absent; a value at or above the audio threshold becomes 20, as 50
    // does against 40.
    const auto audioFramesToDrop = ReadConfigValue<uint32_t>(tree, "Performance.AudioFramesToDrop");
    if (audioFramesToDrop) {
        settings.AudioFramesToDrop = *audioFramesToDrop >= settings.AudioFrameThreshold ? 20 : *audioFramesToDrop;
    }
    readInto(tree, "Performance.DisconnectionThreads", settings.DisconnectionThreads);
    if (settings.DisconnectionThreads == 0) {
        settings.DisconnectionThreads = 1;
    }
    // Absent and zero both end as 1000.
    SetMaxVideoPacketSize(GetConfigValue<uint32_t>(tree, "Performance.MaxVideoPacketSize", 1000));
    // A zero or absent value leaves the process-wide limit untouched.
    if (const auto unsent = ReadConfigValue<uint64_t>(tree, "Performance.MaxUnsentRtmpBytes"); unsent && *unsent > 0) {
        setMaxUnsentBytesPerProcess(*unsent);
    }
    readInto(tree, "LoadControl.MaxConnections", settings.MaxConnections);
    settings.IdleWebSocketDuration = GetConfigValue<uint32_t>(tree, "LoadControl.IdleWebSocketDuration", 60);
    // Half the HTTP timeout, in integer division: 1000 gives 500, and so does 1001.
    settings.HandOverWaitMs = GetConfigValue<uint32_t>(tree, "Performance.HttpConnectionTimeout", 1000) / 2;

    if (const auto filter = ReadConfigValue<std::string>(tree, "AccessControl.RtmpFilterString")) {
        // Blank pieces from repeated spaces are skipped, and a piece that fails to compile as an
        // ECMAScript regex is logged and skipped, so the others still filter.
        for (const std::string& piece : SplitAndTrim(*filter)) {
            if (piece.empty()) {
                continue;
            }
            try {
                settings.RtmpFilterString.emplace_back(piece, boost::regex::ECMAScript);
            } catch (const boost::regex_error&) {
                BOOST_LOG_TRIVIAL(warning) << "Could not add \"" << piece << "\" as filter regex";
            }
        }
    }
    ReadConfigValue<std::string>(tree, "Debugging.AVDumpPath");
    return settings;
}

} // namespace NsBridge
