// The initialization segments: ftyp, then moov with one track and the movie extends box that
// announces fragments.

#include "Mp4Box.h"
#include "media/H264Sps.h"
#include "media/Mp4SegmentWriter.h"

#include <cstdio>
#include <vector>

namespace {

// Times count milliseconds; the movie and media headers both declare this timescale.
constexpr uint32_t kTimescale = 1000;
constexpr uint32_t kTrackId = 1;
// Written as the mehd fragment duration: 43200000 at 1000 per second is 43200 s.
constexpr uint32_t kFragmentDuration = 43200000; // twelve hours
// The unity transform matrix of mvhd and tkhd, in 16.16 fixed point except the last column, which
// is 2.30.
constexpr uint32_t kMatrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
constexpr uint16_t kLanguageUnd = 0x55C4;
constexpr uint16_t kLanguageEng = 0x15C7;
// Default sample flags: the sync value marks a sample that depends on no other, and the non-sync
// value sets the non-sync-sample bit.
constexpr uint32_t kSyncSampleFlags = 0x02000000;
constexpr uint32_t kNonSyncSampleFlags = 0x00010000;

// Per-kind values of the boxes, filled positionally by the two initializers in this file, so
// reordering the fields changes what those initializers set.
struct TrackTraits {
    uint16_t movieVolume;
    uint8_t audioProfileLevel;
    uint32_t defaultSampleDuration;
    uint32_t defaultSampleFlags;
    uint32_t trackFlags;
    uint16_t trackVolume;
    uint16_t width;
    uint16_t height;
    uint16_t language;
};

void writeZeros(CRandomAccessStream& stream, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        stream.PutByte(0);
    }
}

void writeMatrix(CRandomAccessStream& stream)
{
    for (uint32_t value : kMatrix) {
        stream.PutUInt32BE(value);
    }
}

void writeFtyp(CRandomAccessStream& stream)
{
    Mp4Box ftyp(stream, "ftyp");
    stream.PutString("iso5").PutUInt32BE(1).PutString("iso5").PutString("dash");
}

void writeMvhd(CRandomAccessStream& stream, const TrackTraits& traits)
{
    Mp4Box mvhd(stream, "mvhd", 0, 0);
    // Creation and modification times, the timescale and a duration of 0; then rate 1.0 as
    // 0x00010000, movieVolume in the 16-bit volume field, reserved bytes, the matrix, 24
    // pre-defined zero bytes and next_track_ID 2.
    stream.PutUInt32BE(Mp4Now()).PutUInt32BE(Mp4Now()).PutUInt32BE(kTimescale).PutUInt32BE(0);
    stream.PutUInt32BE(0x00010000).PutUInt16BE(traits.movieVolume).PutUInt16BE(0);
    writeZeros(stream, 8);
    writeMatrix(stream);
    writeZeros(stream, 24);
    stream.PutUInt32BE(kTrackId + 1);
}

void writeIods(CRandomAccessStream& stream, const TrackTraits& traits)
{
    Mp4Box iods(stream, "iods", 0, 0);
    // Tag 0x10 with a length of 7: the two bytes of ID and flags plus the five profile-level
    // bytes, only the third of which varies.
    stream.PutByte(0x10).PutByte(7).PutByte(0x00).PutByte(0x4F);
    const uint8_t levels[] = {0xFF, 0xFF, traits.audioProfileLevel, 0xFF, 0xFF};
    stream.PutBytes(levels, sizeof levels);
}

void writeMvex(CRandomAccessStream& stream, const TrackTraits& traits)
{
    // mehd, trex and trep nest in mvex; trep is declared after mvex in the same scope, so it is
    // destroyed and sized first, and mvex then closes around it.
    Mp4Box mvex(stream, "mvex");
    {
        Mp4Box mehd(stream, "mehd", 0, 0);
        stream.PutUInt32BE(kFragmentDuration);
    }
    {
        Mp4Box trex(stream, "trex", 0, 0);
        // trex: track ID, sample description index 1, the default duration, a default size of 0
        // and then the default flags.
        stream.PutUInt32BE(kTrackId).PutUInt32BE(1).PutUInt32BE(traits.defaultSampleDuration).PutUInt32BE(0);
        stream.PutUInt32BE(traits.defaultSampleFlags);
    }
    Mp4Box trep(stream, "trep", 0, 0);
    stream.PutUInt32BE(kTrackId);
}

void writeTkhd(CRandomAccessStream& stream, const TrackTraits& traits)
{
    // trackFlags go into the full-box flags: 3 for the video track, 1 for audio.
    Mp4Box tkhd(stream, "tkhd", 0, traits.trackFlags);
    stream.PutUInt32BE(Mp4Now()).PutUInt32BE(Mp4Now()).PutUInt32BE(kTrackId).PutUInt32BE(0).PutUInt32BE(0);
    writeZeros(stream, 8);
    stream.PutUInt16BE(0).PutUInt16BE(0).PutUInt16BE(traits.trackVolume).PutUInt16BE(0);
    writeMatrix(stream);
    // Width and height are 16.16 fixed point, so 1280 is written as 0x05000000.
    stream.PutUInt32BE(uint32_t{traits.width} << 16).PutUInt32BE(uint32_t{traits.height} << 16);
}

void writeMdhd(CRandomAccessStream& stream, const TrackTraits& traits)
{
    Mp4Box mdhd(stream, "mdhd", 0, 0);
    stream.PutUInt32BE(Mp4Now()).PutUInt32BE(Mp4Now()).PutUInt32BE(kTimescale).PutUInt32BE(0);
    stream.PutUInt16BE(traits.language).PutUInt16BE(0);
}

void writeHdlr(CRandomAccessStream& stream, const char (&handlerType)[5], const char* name)
{
    Mp4Box hdlr(stream, "hdlr", 0, 0);
    stream.PutUInt32BE(0).PutBytes(handlerType, 4);
    writeZeros(stream, 12);
    // The name ends with a zero byte; an empty name leaves just that byte.
    stream.PutString(name).PutByte(0);
}

void writeDinf(CRandomAccessStream& stream)
{
    Mp4Box dinf(stream, "dinf");
    // dref holds one entry; the url box's flag 1 marks the media as being in the same file, so the
    // box carries no location. url, dref and dinf close in that order as the locals are destroyed.
    Mp4Box dref(stream, "dref", 0, 0);
    stream.PutUInt32BE(1);
    Mp4Box url(stream, "url ", 0, 1);
}

void writeEmptySampleTable(CRandomAccessStream& stream, const char (&type)[5])
{
    // A full box whose only content is an entry count of 0, used for stts, stsc and stco, which
    // describe no samples here.
    Mp4Box table(stream, type, 0, 0);
    stream.PutUInt32BE(0);
}

void writeEmptyStsz(CRandomAccessStream& stream)
{
    Mp4Box stsz(stream, "stsz", 0, 0);
    // sample_size 0 and sample_count 0.
    stream.PutUInt32BE(0).PutUInt32BE(0);
}

void writeParameterSet(CRandomAccessStream& stream, const std::vector<uint8_t>& set)
{
    const auto length = static_cast<uint16_t>(set.size()); // read with a 16-bit length
    stream.PutUInt16BE(length).PutBytes(set.data(), length);
}

void writeAvcC(CRandomAccessStream& stream, const AvcConfig& config)
{
    Mp4Box avcC(stream, "avcC");
    // configurationVersion 1, then profile, compatibility and level copied from the record.
    stream.PutByte(1)
        .PutByte(config.AVCProfileIndication)
        .PutByte(config.profile_compatibility)
        .PutByte(config.AVCLevelIndication);
    // The samples travel with the length fields the source record announces.
    stream.PutByte(static_cast<uint8_t>(0xFC | (config.NalLengthSize() - 1)));
    // Like 0xFC above (six reserved ones, so a 4-byte length gives 0xFF), 0xE1 carries three
    // reserved ones and a count of one SPS; the 0x01 below counts the one PPS.
    stream.PutByte(0xE1);
    writeParameterSet(stream, config.sps);
    stream.PutByte(0x01);
    writeParameterSet(stream, config.pps);
}

void writeAvc1(CRandomAccessStream& stream, const AvcConfig& config, const TrackTraits& traits)
{
    Mp4Box avc1(stream, "avc1");
    // Visual sample entry: 6 reserved bytes, data_reference_index 1, pre-defined and reserved
    // fields and 12 zero bytes before the size.
    writeZeros(stream, 6);
    stream.PutUInt16BE(1).PutUInt16BE(0).PutUInt16BE(0);
    writeZeros(stream, 12);
    stream.PutUInt16BE(traits.width).PutUInt16BE(traits.height);
    // 72 dpi horizontal and vertical resolution in 16.16, a reserved zero and frame_count 1.
    stream.PutUInt32BE(0x00480000).PutUInt32BE(0x00480000).PutUInt32BE(0).PutUInt16BE(1);
    // The zero byte, 11 bytes of text and the 20 zeros below fill the 32-byte compressorname field
    // exactly.
    stream.PutByte(0).PutString("Calvane MP4");
    writeZeros(stream, 20);
    // Depth 24 and pre_defined -1 end the fixed part; avcC follows inside avc1.
    stream.PutUInt16BE(0x0018).PutUInt16BE(0xFFFF);
    writeAvcC(stream, config);
}

// Descriptor sizes of the MPEG-4 systems layer: seven bits per byte, the high bit set on all
// bytes but the last.
uint32_t descriptorLengthSize(uint32_t length)
{
    // Counts 7-bit groups up to four: length 127 needs 1 byte, 128 needs 2 and 16384 needs 3; from
    // 2^21 on the count stays 4.
    uint32_t bytes = 1;
    while (length >= (uint32_t{1} << (7 * bytes)) && bytes < 4) {
        ++bytes;
    }
    return bytes;
}

void writeDescriptorHeader(CRandomAccessStream& stream, uint8_t tag, uint32_t length)
{
    stream.PutByte(tag);
    // Writes the groups most significant first, with 0x80 on every byte but the last: 200 = 1 *
    // 128 + 72 becomes 0x81, 0x48.
    for (uint32_t i = descriptorLengthSize(length); i > 0; --i) {
        const uint8_t more = i > 1 ? 0x80 : 0x00;
        stream.PutByte(static_cast<uint8_t>(more | ((length >> (7 * (i - 1))) & 0x7F)));
    }
}

void writeEsds(CRandomAccessStream& stream, const uint8_t* audioSpecificConfig, uint32_t configLength)
{
    // The decoder config body is 13 bytes: object type, stream type, the 3-byte buffer size and
    // two 4-byte bitrates.
    constexpr uint32_t kDecoderConfigFixed = 13;
    constexpr uint32_t kSlConfigSize = 3;
    const uint32_t decoderSpecific = 1 + descriptorLengthSize(configLength) + configLength;
    const uint32_t decoderConfigLength = kDecoderConfigFixed + decoderSpecific;
    // The ES descriptor holds 2 bytes of ES_ID and 1 of flags, the decoder config's tag, length
    // bytes and body, and the 3-byte SL config. Example: a 2-byte config gives decoderSpecific 4,
    // decoderConfigLength 17 and esLength 3 + 1 + 1 + 17 + 3 = 25.
    const uint32_t esLength = 3 + 1 + descriptorLengthSize(decoderConfigLength) + decoderConfigLength + kSlConfigSize;

    Mp4Box esds(stream, "esds", 0, 0);
    writeDescriptorHeader(stream, 0x03, esLength);
    stream.PutUInt16BE(0).PutByte(0);
    writeDescriptorHeader(stream, 0x04, decoderConfigLength);
    // Object type 0x40 is MPEG-4 audio; 0x15 is stream type 5 shifted left by two with the
    // reserved bit set.
    stream.PutByte(0x40).PutByte(0x15);
    stream.PutByte(0x00).PutUInt16BE(0x0187); // bufferSizeDB, 24 bits
    stream.PutUInt32BE(56136).PutUInt32BE(56052);
    writeDescriptorHeader(stream, 0x05, configLength);
    stream.PutBytes(audioSpecificConfig, configLength);
    // SL config holding the predefined value 2.
    writeDescriptorHeader(stream, 0x06, 1);
    stream.PutByte(2);
}

void writeMp4a(CRandomAccessStream& stream, uint16_t sampleSize, const uint8_t* audioSpecificConfig,
               uint32_t configLength)
{
    Mp4Box mp4a(stream, "mp4a");
    // Audio sample entry: 6 reserved bytes, data_reference_index 1, 8 reserved bytes, 2 channels,
    // the sample size, 4 zero bytes, and a 16.16 sample rate of 44100 written as two 16-bit
    // halves.
    writeZeros(stream, 6);
    stream.PutUInt16BE(1).PutUInt32BE(0).PutUInt32BE(0);
    stream.PutUInt16BE(2).PutUInt16BE(sampleSize).PutUInt32BE(0);
    stream.PutUInt16BE(44100).PutUInt16BE(0);
    writeEsds(stream, audioSpecificConfig, configLength);
}

std::string codecString(const AvcConfig& config)
{
    char text[16];
    // Two hex digits per field: profile 100, compatibility 0 and level 40 give avc1.640028; the
    // 16-byte buffer holds those 11 characters and the terminator.
    std::snprintf(text, sizeof text, "avc1.%02x%02x%02x", config.AVCProfileIndication, config.profile_compatibility,
                  config.AVCLevelIndication);
    return text;
}

TrackTraits videoTraits(const AvcConfig& config)
{
    H264SpsInfo sps;
    bool parsed = false;
    // The SPS's first byte is its NAL header and is skipped; with a set of one byte or less, or a
    // failed parse, width and height are 0.
    if (config.sps.size() > 1) {
        H264BitReader reader(config.sps.data() + 1, static_cast<int>(config.sps.size() - 1));
        parsed = ParseSps(reader, sps);
    }
    // The displayed size is the coded size minus the crops, narrowed to 16 bits.
    const uint16_t width = parsed ? static_cast<uint16_t>(sps.width - sps.crop_left - sps.crop_right) : 0;
    const uint16_t height = parsed ? static_cast<uint16_t>(sps.height - sps.crop_top - sps.crop_bottom) : 0;
    // In field order: movie volume 0, profile-level byte 0xFF, default duration 45, non-sync
    // default flags, track flags 3, track volume 0, the size and the undetermined language.
    return {0, 0xFF, 45, kNonSyncSampleFlags, 3, 0, width, height, kLanguageUnd};
}

// The box tree both initialization segments share; the track's kind gives the media header
// box, the handler and the sample entry. Audio segments put iods before mvhd.
template <typename MediaHeaderWriter, typename SampleEntryWriter>
void writeInitSegment(CRandomAccessStream& stream, const TrackTraits& traits, bool iodsFirst,
                      const char (&handlerType)[5], const char* handlerName, MediaHeaderWriter writeMediaHeader,
                      SampleEntryWriter writeSampleEntry)
{
    writeFtyp(stream);
    // moov, trak, mdia, minf and stbl are locals of this scope, so every box written after one
    // opens lands inside it; they close in reverse order when the function returns, stbl first and
    // moov last.
    Mp4Box moov(stream, "moov");
    if (iodsFirst) {
        writeIods(stream, traits);
        writeMvhd(stream, traits);
    } else {
        writeMvhd(stream, traits);
        writeIods(stream, traits);
    }
    writeMvex(stream, traits);
    Mp4Box trak(stream, "trak");
    writeTkhd(stream, traits);
    Mp4Box mdia(stream, "mdia");
    writeMdhd(stream, traits);
    writeHdlr(stream, handlerType, handlerName);
    Mp4Box minf(stream, "minf");
    writeMediaHeader();
    writeDinf(stream);
    Mp4Box stbl(stream, "stbl");
    {
        Mp4Box stsd(stream, "stsd", 0, 0);
        stream.PutUInt32BE(1);
        writeSampleEntry();
    }
    writeEmptySampleTable(stream, "stts");
    writeEmptySampleTable(stream, "stsc");
    writeEmptyStsz(stream);
    writeEmptySampleTable(stream, "stco");
}

} // namespace

std::string WriteVideoInitSegment(const AvcConfig& config, CRandomAccessStream& stream)
{
    const TrackTraits traits = videoTraits(config);
    writeInitSegment(
        stream, traits, false, "vide", "",
        [&] {
            Mp4Box vmhd(stream, "vmhd", 0, 1);
            stream.PutUInt16BE(0).PutUInt16BE(0).PutUInt16BE(0).PutUInt16BE(0);
        },
        [&] { writeAvc1(stream, config, traits); });
    // The codec string is built from the avcC fields; the audio writer returns an empty string
    // instead.
    return codecString(config);
}

std::string WriteAudioInitSegment(CRandomAccessStream& stream, int32_t, int32_t, uint16_t sampleSize,
                                  const uint8_t* audioSpecificConfig, uint32_t configLength)
{
    // Field order as in TrackTraits: volume 0x0001, profile-level 0x0F, default duration 2024,
    // sync default flags, track flags 1, track volume 0x0100 (1.0 in 8.8), no size, English.
    const TrackTraits traits{0x0001, 0x0F, 2024, kSyncSampleFlags, 1, 0x0100, 0, 0, kLanguageEng};
    writeInitSegment(
        stream, traits, true, "soun", "SoundHandler",
        [&] {
            Mp4Box smhd(stream, "smhd", 0, 0);
            stream.PutUInt16BE(0).PutUInt16BE(0);
        },
        [&] { writeMp4a(stream, sampleSize, audioSpecificConfig, configLength); });
    return {};
}
