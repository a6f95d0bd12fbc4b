// DASH segments from real encoders: ffmpeg makes H.264 and AAC into FLV, a small FLV reader
// cuts the tags, and the packagers' segments must satisfy ffprobe and ffmpeg. Parsed SPS
// values are checked against ffprobe's, the segments' boxes with the box walker, and the
// decoded frames against the decoded FLV (the same pictures, at the FLV's times).

#include "support/DashFrames.h"
#include "support/FlvReader.h"
#include "support/SegmentChecks.h"
#include "support/ToolRunner.h"

#include "media/AudioPackager.h"
#include "media/AvcConfig.h"
#include "media/H264Sps.h"
#include "media/Mp4SegmentWriter.h"
#include "media/VideoPackager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The FLV tag types of audio and video.
constexpr uint8_t kAudioTag = 8;
constexpr uint8_t kVideoTag = 9;
// Also the packager's minimum frame duration and every decoded frame's expected duration.
constexpr uint32_t kFrameDuration = 40; // 25 frames per second

// chromaFormat and frameMbsOnly are the SPS values the fixture must produce, and ffprobeProfile is
// the profile name ffprobe must print for it.
struct VideoFixture {
    const char* name;
    const char* size;
    std::vector<std::string> encoderOptions;
    uint8_t chromaFormat;
    uint8_t frameMbsOnly;
    const char* ffprobeProfile;
};

// Each fixture drives a different SPS path: cropping (1080 and 202 rows are not multiples of 16),
// scaling lists, non-square sample aspect ratios, field coding, 4:2:2, 4:4:4 and monochrome.
const VideoFixture kVideoFixtures[] = {
    {"baseline", "320x240", {"-profile:v", "baseline"}, 1, 1, "Constrained Baseline"},
    {"1080p_cropped", "1920x1080", {"-profile:v", "high"}, 1, 1, "High"},
    {"scaling_lists_sar", "640x360", {"-x264-params", "cqm=jvt", "-vf", "setsar=3/2"}, 1, 1, "High"},
    {"interlaced", "720x576", {"-flags", "+ildct+ilme", "-x264-params", "interlaced=1:tff=1"}, 1, 0, "High"},
    {"high422", "640x480", {"-pix_fmt", "yuv422p", "-vf", "setsar=2/1"}, 2, 1, "High 4:2:2"},
    {"high444_scaling_lists", "352x288", {"-pix_fmt", "yuv444p", "-x264-params", "cqm=jvt"}, 3, 1,
     "High 4:4:4 Predictive"},
    {"monochrome", "336x202", {"-pix_fmt", "gray", "-vf", "setsar=7/5"}, 0, 1, "High"},
};

// Each line is split at its first '=', so a value may itself hold '='; a repeated key keeps its
// last value, and lines without '=' are skipped.
std::map<std::string, std::string> keyValues(const std::string& text)
{
    std::map<std::string, std::string> values;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t equals = line.find('=');
        if (equals != std::string::npos) {
            values[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    return values;
}

// Empty lines are dropped, so a trailing newline adds no entry and line[0] is always readable by
// callers.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line)) {
        if (!line.empty()) {
            out.push_back(line);
        }
    }
    return out;
}

// The packaged bytes become a file so ffprobe and ffmpeg can read them.
void writeFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The decoded frames of one stream: presentation time and duration in ms, and the picture's or
// the samples' hash.
struct DecodedFrame {
    long pts = 0;
    long duration = 0;
    std::string hash;
};

// ffprobe lists each frame's pts and duration and ffmpeg's framemd5 lists each frame's hash; the
// two are paired by position, so both tools must list the same frames in the same order.
std::vector<DecodedFrame> decode(const std::string& path, const char* stream)
{
    const TestToolResult times = RunTool({"/usr/bin/ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                                          "frame=pts,pkt_duration", "-of", "csv=p=0", path});
    EXPECT_EQ(times.exitCode, 0) << times.output;
    const TestToolResult hashes = RunTool({"/usr/bin/ffmpeg", "-v", "error", "-nostdin", "-i", path, "-map",
                                           std::string("0:") + stream, "-f", "framemd5", "-"});
    EXPECT_EQ(hashes.exitCode, 0) << hashes.output;
    std::vector<DecodedFrame> frames;
    for (const std::string& line : lines(times.output)) {
        DecodedFrame frame;
        // A line reads "pts,duration": strtol stops at the comma, and a line with no comma gets
        // duration 0.
        frame.pts = std::strtol(line.c_str(), nullptr, 10);
        const size_t comma = line.find(',');
        frame.duration = comma == std::string::npos ? 0 : std::strtol(line.c_str() + comma + 1, nullptr, 10);
        frames.push_back(frame);
    }
    size_t index = 0;
    for (const std::string& line : lines(hashes.output)) {
        // framemd5 header lines start with '#'; the hash is the text after the last comma, and
        // hashes beyond ffprobe's frame count are dropped.
        if (line[0] != '#' && index < frames.size()) {
            frames[index++].hash = line.substr(line.rfind(',') + 1);
        }
    }
    return frames;
}

struct AudioFixture {
    const char* name;
    const char* sampleRate;
    const char* channels;
};

const AudioFixture kAudioFixtures[] = {
    {"aac_44100_stereo", "44100", "2"},
    {"aac_48000_mono", "48000", "1"},
};

// The FLV files, made once for the whole suite.
class DashFfmpegPeerTest : public ::testing::Test {
protected:
    // One directory serves the whole suite, so Encode can reuse an FLV that an earlier test made.
    static void SetUpTestSuite() { s_folder = new NsTest::TempDir(); }
    static void TearDownTestSuite()
    {
        delete s_folder;
        s_folder = nullptr;
    }

    // Valid only between SetUpTestSuite and TearDownTestSuite, while s_folder is set.
    static std::string Path(const std::string& name) { return *s_folder / name; }

    // Key frames every 25 frames and nowhere else: without scene-cut detection and with one
    // encoder thread, x264's frame types do not depend on the machine's core count.
    static std::string MakeFlv(const VideoFixture& fixture, const std::string& threads = "1")
    {
        // -bf 0 leaves out B-frames, so decode order equals presentation order and decoded frames
        // can be matched to FLV tags by index. -g and -keyint_min of 25 with -sc_threshold 0 place
        // a key frame every 25th frame.
        std::vector<std::string> argv = {"-f", "lavfi", "-i", std::string("testsrc2=rate=25:size=") + fixture.size,
                                         "-c:v", "libx264", "-preset", "veryfast", "-bf", "0", "-g", "25",
                                         "-keyint_min", "25", "-sc_threshold", "0", "-threads", threads};
        argv.insert(argv.end(), fixture.encoderOptions.begin(), fixture.encoderOptions.end());
        // The thread count enters the file name only when it is not 1, so the one- and
        // eight-thread FLVs of a fixture are cached apart.
        return Encode(threads == "1" ? fixture.name : fixture.name + std::string("_threads") + threads, argv);
    }

    static std::string MakeFlv(const AudioFixture& fixture)
    {
        // A 440 Hz sine at the fixture's rate, AAC at 64 kb/s with -ac setting the channel count.
        return Encode(fixture.name, {"-f", "lavfi", "-i", std::string("sine=frequency=440:sample_rate=") + fixture.sampleRate,
                                     "-c:a", "aac", "-ac", fixture.channels, "-b:a", "64k"});
    }

private:
    static std::string Encode(const std::string& name, const std::vector<std::string>& options)
    {
        const std::string path = Path(name + ".flv");
        // An existing file is reused; a failing ffmpeg run is only an EXPECT, so the test goes on
        // and its later reads of the file fail.
        if (!std::ifstream(path).good()) {
            std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-v", "error", "-nostdin", "-y"};
            argv.insert(argv.end(), options.begin(), options.end());
            // Three seconds of output, in FLV whatever the extension.
            argv.insert(argv.end(), {"-t", "3", "-f", "flv", path});
            const TestToolResult result = RunTool(argv);
            EXPECT_EQ(result.exitCode, 0) << result.output;
        }
        return path;
    }

    static NsTest::TempDir* s_folder;
};

NsTest::TempDir* DashFfmpegPeerTest::s_folder = nullptr;

// The AVC sequence header's record and the NAL-unit tags of an FLV.
struct VideoTags {
    std::vector<uint8_t> record;
    std::vector<const TestFlvTag*> samples;
};

// Only video tags with codec id 7 (AVC) and the full 5-byte AVC tag header count. The record is
// copied from the first sequence header and later ones are ignored, while NAL-unit tags are kept
// as pointers into tags, which must outlive the result.
VideoTags videoTagsOf(const std::vector<TestFlvTag>& tags)
{
    VideoTags video;
    for (const TestFlvTag& tag : tags) {
        if (tag.type != kVideoTag || tag.body.size() < 5 || (tag.body[0] & 0x0F) != 7) {
            continue;
        }
        if (tag.body[1] == kAvcSequenceHeader && video.record.empty()) {
            video.record.assign(tag.body.begin() + 5, tag.body.end());
        } else if (tag.body[1] == kAvcNalUnits) {
            video.samples.push_back(&tag);
        }
    }
    return video;
}

bool isKeyFrame(const TestFlvTag& tag)
{
    // The frame type sits in the top four bits of the first body byte; 1 is a key frame.
    return (tag.body[0] >> 4) == 1;
}

// The time stamps of the key frames of an FLV's video.
std::vector<uint32_t> keyFrameTimes(const std::string& flv)
{
    std::vector<uint32_t> times;
    // tags stays alive for the loop, which keeps the sample pointers valid.
    const std::vector<TestFlvTag> tags = ReadFlvTags(flv);
    for (const TestFlvTag* tag : videoTagsOf(tags).samples) {
        if (isKeyFrame(*tag)) {
            times.push_back(tag->timestamp);
        }
    }
    return times;
}

// The packager's outputs after each call that returned true, checked frame by frame, as one
// file: the initialization segment followed by the media segments.
struct PackagedFile {
    std::vector<uint8_t> bytes;
    size_t mediaSegments = 0;
    size_t samples = 0;
};

// initType and mediaType are the frame types the packager must give its initialization and media
// segments, and name the stream name every frame must carry.
PackagedFile collectSegments(const std::vector<std::vector<uint8_t>>& outputs, uint8_t initType, uint8_t mediaType,
                             const std::string& name)
{
    PackagedFile file;
    uint32_t expectedTime = 0;
    for (const std::vector<uint8_t>& output : outputs) {
        for (const TestDashFrame& frame : SplitDashFrames(output.data(), output.size())) {
            EXPECT_EQ(frame.name, name);
            // An initialization segment opens with an ftyp box, whose type follows the box's
            // 4-byte size.
            const bool init = frame.segment.size() >= 8 && std::string(frame.segment.begin() + 4, frame.segment.begin() + 8) == "ftyp";
            if (init) {
                EXPECT_EQ(frame.type, initType);
                EXPECT_EQ(frame.time, 0u);
                EXPECT_TRUE(file.bytes.empty()) << "one initialization segment, first";
            } else {
                EXPECT_EQ(frame.type, mediaType);
                const TestMediaSegment segment = CheckMediaSegment(frame.segment.data(), frame.segment.size());
                // Sequence numbers count from 1, and each base time is the sum of the earlier
                // segments' sidx durations: segments of 1000 ms start at 0, 1000 and 2000.
                EXPECT_EQ(segment.sequenceNumber, file.mediaSegments + 1);
                EXPECT_EQ(segment.baseTime, expectedTime);
                EXPECT_EQ(frame.time, expectedTime);
                expectedTime += segment.sidxDuration;
                ++file.mediaSegments;
                file.samples += segment.entries.size();
            }
            // Initialization segment first and media segments after it make one fragmented MP4
            // that the tools can read.
            file.bytes.insert(file.bytes.end(), frame.segment.begin(), frame.segment.end());
        }
    }
    return file;
}

std::vector<uint8_t> contents(const CRandomAccessStream& stream)
{
    // Copies the stream's bytes as they stand right after an AddSample or write that returned
    // true.
    return std::vector<uint8_t>(stream.GetData(), stream.GetData() + stream.GetSize());
}

std::string hex2(int value)
{
    // Two lowercase hex digits of the low byte: 100 gives "64" and 30 gives "1e".
    static const char digits[] = "0123456789abcdef";
    return {digits[(value >> 4) & 0xF], digits[value & 0xF]};
}

} // namespace

TEST_F(DashFfmpegPeerTest, SpsValuesMatchFfprobe)
{
    for (const VideoFixture& fixture : kVideoFixtures) {
        SCOPED_TRACE(fixture.name);
        const std::string flv = MakeFlv(fixture);
        const VideoTags video = videoTagsOf(ReadFlvTags(flv));
        ASSERT_FALSE(video.record.empty());
        AvcConfig config;
        // High profiles append their chroma format and bit depths, which the parser leaves.
        const uint32_t parsed = ParseAvcConfig(config, video.record.data(), static_cast<uint32_t>(video.record.size()));
        ASSERT_GT(parsed, 0u);
        // parsed counts the bytes the parser read, so four bytes remain for profile_idc 100 and
        // above and none below.
        EXPECT_EQ(video.record.size() - parsed, config.AVCProfileIndication >= 100 ? 4u : 0u);
        H264SpsInfo sps;
        // The first byte of the stored SPS is its NAL unit header, which the bit reader must not
        // see.
        H264BitReader reader(config.sps.data() + 1, static_cast<int>(config.sps.size() - 1));
        ASSERT_TRUE(ParseSps(reader, sps));

        const auto probe = keyValues(RunTool({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v",
                                              "-show_entries", "stream=profile,level,width,height,sample_aspect_ratio",
                                              "-of", "default=noprint_wrappers=1", flv})
                                         .output);
        // Coded size minus cropping is the picture's size: 1080p is coded as 1088 rows, and
        // cropping 8 gives ffprobe's 1080.
        EXPECT_EQ(std::to_string(sps.width - sps.crop_left - sps.crop_right), probe.at("width"));
        EXPECT_EQ(std::to_string(sps.height - sps.crop_top - sps.crop_bottom), probe.at("height"));
        // The coded size is the picture's rounded up to whole macroblocks (pairs when interlaced).
        EXPECT_LT(sps.width - std::stoul(probe.at("width")), 16u);
        // For example, 202 rows round up to 208, 6 over; field coding rounds to macroblock pairs,
        // 32 rows.
        EXPECT_LT(sps.height - std::stoul(probe.at("height")), sps.frame_mbs_only_flag != 0 ? 16u : 32u);
        const std::string sar = std::to_string(sps.sar_width) + ":" + std::to_string(sps.sar_height);
        // A missing sample_aspect_ratio is taken as 1:1, the value the SPS must hold when no ratio
        // was set.
        EXPECT_EQ(probe.count("sample_aspect_ratio") ? probe.at("sample_aspect_ratio") : "1:1", sar);
        EXPECT_EQ(std::to_string(sps.level_idc), probe.at("level"));
        EXPECT_EQ(probe.at("profile"), fixture.ffprobeProfile);
        EXPECT_EQ(sps.chroma_format_idc, fixture.chromaFormat);
        EXPECT_EQ(sps.frame_mbs_only_flag, fixture.frameMbsOnly);
        // The SPS profile must agree with the record's profile byte, which the avc1 codec string
        // is built from.
        EXPECT_EQ(sps.profile_idc, config.AVCProfileIndication);
    }
}

// The fixtures cut into the same segments on every machine: three seconds at 25 frames per
// second hold a key frame each second, whether the encoder runs one thread or several.
TEST_F(DashFfmpegPeerTest, KeyFramesDoNotDependOnTheEncodersThreads)
{
    for (const VideoFixture& fixture : kVideoFixtures) {
        SCOPED_TRACE(fixture.name);
        const std::vector<uint32_t> oneThread = keyFrameTimes(MakeFlv(fixture));
        // 75 frames at 25 per second with a key frame every 25th give key frames at 0, 1000 and
        // 2000 ms.
        EXPECT_EQ(oneThread, (std::vector<uint32_t>{0, 1000, 2000}));
        EXPECT_EQ(keyFrameTimes(MakeFlv(fixture, "8")), oneThread);
    }
}

TEST_F(DashFfmpegPeerTest, VideoSegmentsDecodeToTheFlvFramesAtTheFlvTimes)
{
    for (const VideoFixture& fixture : kVideoFixtures) {
        SCOPED_TRACE(fixture.name);
        const std::string flv = MakeFlv(fixture);
        const std::vector<TestFlvTag> tags = ReadFlvTags(flv);
        const VideoTags video = videoTagsOf(tags);
        ASSERT_FALSE(video.samples.empty());

        auto packager = CreateDashVideoPackager(fixture.name, nullptr, true);
        packager->SetMinFrameDuration(kFrameDuration);
        std::vector<std::vector<uint8_t>> outputs;
        // Each AddSample that returns true has new output, which is snapshotted at once; skip
        // strips the 5-byte FLV AVC tag header, and is 0 for the record, which videoTagsOf already
        // stripped.
        auto add = [&](bool key, uint8_t type, uint32_t timestamp, const std::vector<uint8_t>& body, size_t skip) {
            if (packager->AddSample(key, type, timestamp, body.data() + skip, static_cast<uint32_t>(body.size() - skip))) {
                outputs.push_back(contents(*packager->GetOutputStream()));
            }
        };
        // The sequence header goes first, at time 0, so the initialization segment exists before
        // any media.
        add(true, kAvcSequenceHeader, 0, video.record, 0);
        for (const TestFlvTag* tag : video.samples) {
            add(isKeyFrame(*tag), kAvcNalUnits, tag->timestamp, tag->body, 5);
        }
        // One more key frame cuts the last group out of the queue.
        add(true, kAvcNalUnits, video.samples.back()->timestamp + kFrameDuration, video.samples.front()->body, 5);

        // Each key frame opens a segment.
        const PackagedFile file = collectSegments(outputs, 1, 2, fixture.name);
        // Three key frames in three seconds mean three media segments.
        EXPECT_EQ(file.mediaSegments,
                  static_cast<size_t>(std::count_if(video.samples.begin(), video.samples.end(),
                                                    [](const TestFlvTag* tag) { return isKeyFrame(*tag); })));
        ASSERT_EQ(file.samples, video.samples.size());
        const std::string mp4 = Path(std::string(fixture.name) + ".mp4");
        writeFile(mp4, file.bytes);

        AvcConfig config;
        ParseAvcConfig(config, video.record.data(), static_cast<uint32_t>(video.record.size()));
        CRandomAccessStream scratch;
        // The scratch stream is written only for the returned codec string, which must be avc1
        // followed by the profile, compatibility and level bytes in hex: profile 100,
        // compatibility 0 and level 30 give "avc1.64001e".
        const std::string codec = WriteVideoInitSegment(config, scratch);
        const auto probe = keyValues(RunTool({"/usr/bin/ffprobe", "-v", "error", "-show_entries",
                                              "stream=codec_name,codec_tag_string,profile,level,width,height",
                                              "-of", "default=noprint_wrappers=1", mp4})
                                         .output);
        const auto source = keyValues(RunTool({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v",
                                               "-show_entries", "stream=width,height", "-of",
                                               "default=noprint_wrappers=1", flv})
                                          .output);
        EXPECT_EQ(probe.at("codec_name"), "h264");
        EXPECT_EQ(probe.at("codec_tag_string"), "avc1");
        EXPECT_EQ(probe.at("profile"), fixture.ffprobeProfile);
        // The packaged stream must report the FLV's cropped size, not the coded one.
        EXPECT_EQ(probe.at("width"), source.at("width"));
        EXPECT_EQ(probe.at("height"), source.at("height"));
        EXPECT_EQ(codec, "avc1." + hex2(config.AVCProfileIndication) + hex2(config.profile_compatibility) +
                             hex2(std::stoi(probe.at("level"))));

        const std::vector<DecodedFrame> expected = decode(flv, "v");
        const std::vector<DecodedFrame> decoded = decode(mp4, "v");
        ASSERT_EQ(decoded.size(), video.samples.size());
        // Every packaged sample must decode, and the FLV must give at least as many frames to
        // compare against.
        ASSERT_GE(expected.size(), decoded.size());
        for (size_t i = 0; i < decoded.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(decoded[i].hash, expected[i].hash);
            // The segments start at time 0, so each pts is the FLV time relative to the first
            // sample.
            EXPECT_EQ(decoded[i].pts, static_cast<long>(video.samples[i]->timestamp - video.samples[0]->timestamp));
            EXPECT_EQ(decoded[i].duration, static_cast<long>(kFrameDuration));
        }
    }
}

TEST_F(DashFfmpegPeerTest, AudioSegmentsDecodeToTheFlvSamplesAtTheFlvTimes)
{
    for (const AudioFixture& fixture : kAudioFixtures) {
        SCOPED_TRACE(fixture.name);
        const std::string flv = MakeFlv(fixture);
        const std::vector<TestFlvTag> tags = ReadFlvTags(flv);

        auto packager = CreateDashAudioPackager(fixture.name, nullptr, true);
        std::vector<std::vector<uint8_t>> outputs;
        std::vector<uint32_t> timestamps;
        for (const TestFlvTag& tag : tags) {
            // Only AAC tags (sound format 10) with the AAC packet-type byte after the header byte
            // are used; the payload starts after those two bytes.
            if (tag.type != kAudioTag || tag.body.size() < 2 || (tag.body[0] >> 4) != 10) {
                continue;
            }
            const uint8_t* payload = tag.body.data() + 2;
            const auto length = static_cast<uint32_t>(tag.body.size() - 2);
            bool wrote = false;
            // Packet type 0 is the AAC sequence header, which makes the initialization segment;
            // other tags are raw frames whose times are kept for the pts check.
            if (tag.body[1] == 0) {
                wrote = packager->WriteInitSegment(0, 0, 16, payload, length);
            } else {
                timestamps.push_back(tag.timestamp);
                wrote = packager->AddSampleBytes(payload, length, tag.timestamp);
            }
            if (wrote) {
                outputs.push_back(contents(*packager->GetOutputStream()));
            }
        }
        const PackagedFile file = collectSegments(outputs, 0, 0, fixture.name);
        // A media segment holds 20 frames, and a final run of fewer than 20 is never written: 130
        // frames would give 6 segments and 120 samples.
        EXPECT_EQ(file.mediaSegments, timestamps.size() / 20);
        ASSERT_EQ(file.samples, file.mediaSegments * 20);
        const std::string mp4 = Path(std::string(fixture.name) + ".mp4");
        writeFile(mp4, file.bytes);

        const auto probe = keyValues(RunTool({"/usr/bin/ffprobe", "-v", "error", "-show_entries",
                                              "stream=codec_name,codec_tag_string,sample_rate,channels", "-of",
                                              "default=noprint_wrappers=1", mp4})
                                         .output);
        EXPECT_EQ(probe.at("codec_name"), "aac");
        EXPECT_EQ(probe.at("codec_tag_string"), "mp4a");
        EXPECT_EQ(probe.at("sample_rate"), fixture.sampleRate);
        EXPECT_EQ(probe.at("channels"), fixture.channels);

        const std::vector<DecodedFrame> expected = decode(flv, "a");
        const std::vector<DecodedFrame> decoded = decode(mp4, "a");
        // Only frames that reached a segment are decoded, so the count is the packaged samples,
        // not the FLV's tags.
        ASSERT_EQ(decoded.size(), file.samples);
        ASSERT_GE(expected.size(), decoded.size());
        for (size_t i = 0; i < decoded.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(decoded[i].hash, expected[i].hash);
            // Each sample lasts the gap before it, so a time lands within the millisecond
            // rounding of the FLV's.
            EXPECT_NEAR(decoded[i].pts, static_cast<long>(timestamps[i] - timestamps[0]), 1);
        }
    }
}
