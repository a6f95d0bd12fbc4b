#pragma once
// The header byte of an FLV audio tag and the codec vocabulary of the media code.
//
//   bits 7-4  sound format (the codec; see AudioCodec)
//   bits 3-2  sound rate: 0 = 5512 Hz, 1 = 11025, 2 = 22050, 3 = 44100
//   bit  1    sample size: 0 = 8-bit, 1 = 16-bit
//   bit  0    channels: 0 = mono, 1 = stereo

#include <cstdint>

// One header byte (0-255) as the media code passes it around; compared with all 32 bits.
struct AudioTagHeader {
    int32_t value = 0;

    friend bool operator==(const AudioTagHeader&, const AudioTagHeader&) = default;
};

// The media code's codec numbering (not the FLV nibble; see GetCodecFromSoundFormat).
enum class AudioCodec : int32_t {
    Nelly16k = 0,
    Nelly8k = 1,
    Nelly = 2,
    Speex = 3,
    G711A = 4,
    G711U = 5,
    ADPCM = 6,
    PcmLE = 7,
    PcmPlatform = 8,
    Mp3 = 9,
    Aac = 10,
    Opus = 11, // this system carries Opus in sound format 12
    Mp3_8k = 12,
    DevSpec = 13,
    Unknown = 14,
};

// The rate numbering of the encoder configuration and of the premix rate.
enum class SampleRateIndex : int32_t {
    Rate11025 = 0,
    Rate22050 = 1,
    Rate44100 = 2,
    Rate48000 = 3,
    Rate96000 = 4,
};

// The codec of sound-format bits already masked with 0xFFF0 (at most 0xF0; larger values are
// the caller's to treat as Unknown).
AudioCodec GetCodecFromSoundFormat(int soundFormatBits);

// The codec of a whole header: its sound format, Unknown when that lies above 0xF0.
AudioCodec GetCodecFromHeader(const AudioTagHeader& header);

// The rate the payload is coded at: Nellymoser 8 kHz 8000, Nellymoser 16 kHz and Speex 16000,
// Opus 48000, G.711 8000 (FLV writers put 5512 Hz rate bits on 8 kHz G.711); every other codec
// by the sound-rate bits.
uint32_t GetSampleRateFromHeader(const AudioTagHeader& header);

// (header AND 1) + 1.
int32_t GetChannelsFromHeader(const AudioTagHeader& header);

// The header byte an encoder writes: the codec's nibble (0 for codecs without one), the rate
// bits of the index (0 for 48000, 96000 and unknown indexes), 0x02 for exactly 16 bits per
// sample, and `stereo` ORed in unchanged.
uint8_t BuildSoundHeader(AudioCodec codec, SampleRateIndex rate, uint8_t stereo, int32_t bitsPerSample);

// Display name of a codec ("Nelly", "Speex", ..., "Unknown" outside the enumeration); static text.
const char* GetCodecName(AudioCodec codec);

// The 5-byte filler some servers send: 0B or 0F followed by four zero bytes.
bool IsPlaceholderAudioPacket(const uint8_t* message, int32_t length);

// The codecs the decoder factory serves: the Nellymoser kinds, Speex, G.711, MP3 (both sound
// formats) and Opus.
bool IsSupportedDecoder(AudioCodec codec);
