/*
 * Translates between an AudioCodec and the sound-format, rate, sample-size and channel bits of an
 * audio tag header, and supplies names and a decoder-support check. One table indexed by the
 * codec's enum value serves both directions: reading scans it for a matching format value, writing
 * indexes it directly. Some codecs imply a fixed sample rate that overrides the rate bits.
 */
#include "media/AudioTagHeader.h"

namespace {

struct CodecRow {
    AudioCodec codec;
    int nibble; // the sound-format bits, already in place (0x40 for format 4)
    const char* name;
};

// Indexed by AudioCodec; Unknown is read from 0x90 and 0xD0 and written as 0.
constexpr CodecRow kCodecRows[] = {
    {AudioCodec::Nelly16k, 0x40, "Nelly"},
    {AudioCodec::Nelly8k, 0x50, "Nelly"},
    {AudioCodec::Nelly, 0x60, "Nelly"},
    {AudioCodec::Speex, 0xB0, "Speex"},
    {AudioCodec::G711A, 0x70, "G711A"},
    {AudioCodec::G711U, 0x80, "G711U"},
    {AudioCodec::ADPCM, 0x10, "ADPCM"},
    {AudioCodec::PcmLE, 0x30, "None"},
    {AudioCodec::PcmPlatform, 0x00, "None"},
    {AudioCodec::Mp3, 0x20, "MP3"},
    {AudioCodec::Aac, 0xA0, "AAC"},
    {AudioCodec::Opus, 0xC0, "Opus"},
    {AudioCodec::Mp3_8k, 0xE0, "MP3"},
    {AudioCodec::DevSpec, 0xF0, "DevSpec"},
};

constexpr int kCodecRowCount = static_cast<int>(sizeof(kCodecRows) / sizeof(kCodecRows[0]));

const CodecRow* FindRow(AudioCodec codec)
{
    const int index = static_cast<int>(codec);
    // Codecs outside the table, such as Unknown, give null, which callers turn into format 0 or
    // the name "Unknown".
    return index >= 0 && index < kCodecRowCount ? &kCodecRows[index] : nullptr;
}

} // namespace

AudioCodec GetCodecFromSoundFormat(int soundFormatBits)
{
    // Linear search over fourteen rows whose format values are all distinct, so at most one row
    // can match.
    for (const CodecRow& row : kCodecRows) {
        if (row.nibble == soundFormatBits) {
            return row.codec;
        }
    }
    return AudioCodec::Unknown;
}

AudioCodec GetCodecFromHeader(const AudioTagHeader& header)
{
    // The mask keeps any bits above the low byte too, so such a value exceeds 0xF0 and is rejected
    // rather than matched.
    const int soundFormat = header.value & 0xFFF0;
    if (soundFormat < 0 || soundFormat > 0xF0) {
        return AudioCodec::Unknown;
    }
    return GetCodecFromSoundFormat(soundFormat);
}

uint32_t GetSampleRateFromHeader(const AudioTagHeader& header)
{
    switch (GetCodecFromHeader(header)) {
    case AudioCodec::Nelly8k:
    case AudioCodec::G711A:
    case AudioCodec::G711U:
        return 8000;
    case AudioCodec::Nelly16k:
    case AudioCodec::Speex:
        return 16000;
    case AudioCodec::Opus:
        return 48000;
    default:
        break;
    }
    // Otherwise bits 2 and 3 choose the rate: a header of 0x2E has (0x2E >> 2) & 3 = 3, which
    // gives 44100.
    static constexpr uint32_t kRateBits[] = {5512, 11025, 22050, 44100};
    return kRateBits[(header.value >> 2) & 3];
}

int32_t GetChannelsFromHeader(const AudioTagHeader& header)
{
    // Bit 0 is the stereo flag: 0 gives one channel, 1 gives two.
    return (header.value & 1) + 1;
}

uint8_t BuildSoundHeader(AudioCodec codec, SampleRateIndex rate, uint8_t stereo, int32_t bitsPerSample)
{
    const CodecRow* row = FindRow(codec);
    int header = row != nullptr ? row->nibble : 0;
    // Any rate index not listed leaves bits 2 and 3 at 0, the slot read back as 5512.
    switch (rate) {
    case SampleRateIndex::Rate11025:
        header |= 0x04;
        break;
    case SampleRateIndex::Rate22050:
        header |= 0x08;
        break;
    case SampleRateIndex::Rate44100:
        header |= 0x0C;
        break;
    default:
        break;
    }
    if (bitsPerSample == 16) {
        header |= 0x02;
    }
    // stereo is ORed in as given; Mp3 at Rate44100, 16 bits and stereo 1 gives 0x20 | 0x0C | 0x02
    // | 1 = 0x2F.
    return static_cast<uint8_t>(header | stereo);
}

const char* GetCodecName(AudioCodec codec)
{
    const CodecRow* row = FindRow(codec);
    return row != nullptr ? row->name : "Unknown";
}

bool IsPlaceholderAudioPacket(const uint8_t* message, int32_t length)
{
    // Matches exactly five bytes whose first byte is 0x0B or 0x0F and whose other four are zero.
    return message != nullptr && length == 5 && (message[0] == 0x0B || message[0] == 0x0F) && message[1] == 0 &&
           message[2] == 0 && message[3] == 0 && message[4] == 0;
}

bool IsSupportedDecoder(AudioCodec codec)
{
    switch (codec) {
    case AudioCodec::Nelly16k:
    case AudioCodec::Nelly8k:
    case AudioCodec::Nelly:
    case AudioCodec::Speex:
    case AudioCodec::G711A:
    case AudioCodec::G711U:
    case AudioCodec::Mp3:
    case AudioCodec::Mp3_8k:
    case AudioCodec::Opus:
        return true;
    default:
        return false;
    }
}
