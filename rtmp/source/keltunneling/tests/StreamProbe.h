#pragma once
// What ffprobe finds in a media input: a published stream that nginx holds, or a recording.

#include "PeerProcess.h"
#include "TempDir.h"
#include "TestWaits.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

namespace NsTest {

inline std::string fileText(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The kinds of the streams in `input` ("video", "audio", one a line), asking ffprobe again until
// it finds video or `timeout` has passed; ffprobe writes into `folder`. A live stream that is not
// published yet keeps a player waiting, so a first answer may take a few seconds.
inline std::string probedStreams(const TempDir& folder, const std::string& input,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(30))
{
    const std::string output = folder / "probe.txt";
    std::string found;
    eventually(
        [&] {
            PeerProcess ffprobe({"/usr/bin/ffprobe", "-hide_banner", "-v", "error", "-rw_timeout", "4000000",
                                 "-show_entries", "stream=codec_type", "-of", "csv=p=0", input},
                                output);
            ffprobe.wait(std::chrono::seconds(10));
            found = fileText(output);
            return found.find("video") != std::string::npos;
        },
        timeout);
    return found;
}

} // namespace NsTest
