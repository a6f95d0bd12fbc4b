#pragma once
// FLV audio made by ffmpeg for the decoder tests: a private temporary folder, ffmpeg runs in
// it, and the audio tags of the files it writes.

#include <cstdint>
#include <string>
#include <vector>

namespace NsMediaTest {

struct FlvAudioTag {
    uint8_t header = 0;
    std::vector<uint8_t> payload; // the tag body after the header byte
};

// A fresh folder under /tmp, removed with everything in it when the object goes.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    std::string Path(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Runs ffmpeg (quiet, no stdin) with `arguments`; true when it exits 0.
bool RunFfmpeg(const std::string& arguments);

// The audio tags of an FLV file, in order; empty when the file cannot be read.
std::vector<FlvAudioTag> ReadFlvAudioTags(const std::string& path);

// Writes the tags as an FLV file with audio only, 20 ms apart.
void WriteFlvAudioFile(const std::string& path, const std::vector<FlvAudioTag>& tags);

std::vector<uint8_t> ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);

// 16-bit samples from native-order bytes (a trailing odd byte is dropped).
std::vector<int16_t> SamplesOf(const std::vector<uint8_t>& bytes);
std::vector<int16_t> SamplesOf(const uint8_t* bytes, size_t length);

// 10 log10(signal energy / energy of the difference) over the common length; +inf when equal.
double SnrDb(const std::vector<int16_t>& reference, const std::vector<int16_t>& tested);

} // namespace NsMediaTest

namespace NsMediaTest {

// The packets of an Ogg file after its two header packets (for Ogg Opus: the audio packets).
std::vector<std::vector<uint8_t>> ReadOggAudioPackets(const std::string& path);

} // namespace NsMediaTest
