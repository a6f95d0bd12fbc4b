// The FLV audio header byte: codec, rate and channels read from it, the byte an encoder
// writes, codec names and the placeholder packet.

#include "media/AudioTagHeader.h"

#include <gtest/gtest.h>

#include <vector>

TEST(AudioTagHeader, CodecRateAndChannelsOfHeaderBytes)
{
    struct Case {
        int32_t header;
        AudioCodec codec;
        uint32_t rate;
        int32_t channels;
        const char* name;
    };
    // The top four bits choose the codec and the lowest bit the channels (0x2E mono, 0x2F stereo).
    // For most codecs the rate comes from the header: 0x62, 0x66, 0x6A and 0x6E step through 5512,
    // 11025, 22050 and 44100. Some codecs have a fixed rate instead: Nelly8k and both G.711 kinds
    // 8000, Nelly16k and Speex 16000, Opus 48000. The codec values in 0x92 and 0xD7 give Unknown,
    // but their rate and channels are still read, and 0x1C2, beyond a byte, is Unknown as well.
    const Case cases[] = {
        {0x2E, AudioCodec::Mp3, 44100, 1, "MP3"},
        {0x2F, AudioCodec::Mp3, 44100, 2, "MP3"},
        {0xC2, AudioCodec::Opus, 48000, 1, "Opus"},
        {0xCF, AudioCodec::Opus, 48000, 2, "Opus"}, // rate bits never matter for Opus
        {0x52, AudioCodec::Nelly8k, 8000, 1, "Nelly"},
        {0x42, AudioCodec::Nelly16k, 16000, 1, "Nelly"},
        {0x6A, AudioCodec::Nelly, 22050, 1, "Nelly"},
        {0x62, AudioCodec::Nelly, 5512, 1, "Nelly"},
        {0x66, AudioCodec::Nelly, 11025, 1, "Nelly"},
        {0x6E, AudioCodec::Nelly, 44100, 1, "Nelly"},
        {0xB2, AudioCodec::Speex, 16000, 1, "Speex"},
        {0xB6, AudioCodec::Speex, 16000, 1, "Speex"},
        {0x72, AudioCodec::G711A, 8000, 1, "G711A"}, // 8 kHz G.711 as FLV writers mark it
        {0x82, AudioCodec::G711U, 8000, 1, "G711U"},
        {0x8E, AudioCodec::G711U, 8000, 1, "G711U"},
        {0xAF, AudioCodec::Aac, 44100, 2, "AAC"},
        {0x1A, AudioCodec::ADPCM, 22050, 1, "ADPCM"},
        {0x3A, AudioCodec::PcmLE, 22050, 1, "None"},
        {0x0A, AudioCodec::PcmPlatform, 22050, 1, "None"},
        {0xE2, AudioCodec::Mp3_8k, 5512, 1, "MP3"},
        {0xF2, AudioCodec::DevSpec, 5512, 1, "DevSpec"},
        {0x92, AudioCodec::Unknown, 5512, 1, "Unknown"},
        {0xD7, AudioCodec::Unknown, 11025, 2, "Unknown"},
        {0x1C2, AudioCodec::Unknown, 5512, 1, "Unknown"}, // beyond a byte
    };
    for (const auto& c : cases) {
        const AudioTagHeader header{c.header};
        EXPECT_EQ(GetCodecFromHeader(header), c.codec) << std::hex << c.header;
        EXPECT_EQ(GetSampleRateFromHeader(header), c.rate) << std::hex << c.header;
        EXPECT_EQ(GetChannelsFromHeader(header), c.channels) << std::hex << c.header;
        // Names are shared across kinds: all three Nellymoser kinds give "Nelly", both MP3 kinds
        // "MP3", both PCM kinds "None".
        EXPECT_STREQ(GetCodecName(GetCodecFromHeader(header)), c.name) << std::hex << c.header;
    }
    // The bare codec bits of 0x92 and 0xD7, with the low bits clear, also give Unknown.
    EXPECT_EQ(GetCodecFromSoundFormat(0x90), AudioCodec::Unknown);
    EXPECT_EQ(GetCodecFromSoundFormat(0xD0), AudioCodec::Unknown);
}

TEST(AudioTagHeader, BuiltHeaderBytesAndNames)
{
    struct Case {
        AudioCodec codec;
        int32_t rate;
        uint8_t stereo;
        int32_t bits;
        uint8_t header;
    };
    // Built bytes keep the codec in the top four bits and the channels in the lowest. Only 16 bits
    // sets the size bit: Nelly at 8 bits stereo gives 0x6D, and Nelly8k at 24 bits gives 0x50.
    // Opus gets 0xC2 even for rate index 3, and both Unknown and the out-of-range 40 write codec
    // bits 0, as PcmPlatform does.
    const Case cases[] = {
        {AudioCodec::Opus, 3, 0, 16, 0xC2},
        {AudioCodec::Nelly, 1, 0, 16, 0x6A},
        {AudioCodec::Nelly, 2, 1, 8, 0x6D},
        {AudioCodec::Nelly, 0, 0, 16, 0x66},
        {AudioCodec::Speex, 4, 0, 16, 0xB2},
        {AudioCodec::Nelly8k, 7, 0, 24, 0x50},
        {AudioCodec::PcmPlatform, 1, 0, 16, 0x0A},
        {AudioCodec::Unknown, 1, 0, 16, 0x0A},
        {static_cast<AudioCodec>(40), 2, 1, 16, 0x0F},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BuildSoundHeader(c.codec, static_cast<SampleRateIndex>(c.rate), c.stereo, c.bits), c.header)
            << static_cast<int>(c.codec);
    }
    EXPECT_STREQ(GetCodecName(AudioCodec::Mp3_8k), "MP3");
    EXPECT_STREQ(GetCodecName(AudioCodec::PcmLE), "None");
    EXPECT_STREQ(GetCodecName(static_cast<AudioCodec>(99)), "Unknown");
    EXPECT_STREQ(GetCodecName(static_cast<AudioCodec>(-1)), "Unknown");

    std::vector<AudioCodec> supported;
    // Sweeping -1 through 15 covers every four-bit codec value plus one negative, and push_back
    // order follows the loop, so the expected list is in ascending enum value.
    for (int codec = -1; codec <= 15; ++codec) {
        if (IsSupportedDecoder(static_cast<AudioCodec>(codec))) {
            supported.push_back(static_cast<AudioCodec>(codec));
        }
    }
    EXPECT_EQ(supported, (std::vector<AudioCodec>{AudioCodec::Nelly16k, AudioCodec::Nelly8k, AudioCodec::Nelly,
                                                  AudioCodec::Speex, AudioCodec::G711A, AudioCodec::G711U,
                                                  AudioCodec::Mp3, AudioCodec::Opus, AudioCodec::Mp3_8k}));
}

TEST(AudioTagHeader, PlaceholderPacket)
{
    struct Case {
        std::vector<uint8_t> message;
        bool placeholder;
    };
    // A placeholder is exactly five bytes: 0x0B or 0x0F first, then four zeros. 0x0D, a sixth
    // byte, a nonzero byte or only four bytes each fail.
    const Case cases[] = {
        {{0x0B, 0, 0, 0, 0}, true},
        {{0x0F, 0, 0, 0, 0}, true},
        {{0x0B, 0, 0, 0, 0, 0}, false},
        {{0x0D, 0, 0, 0, 0}, false},
        {{0x0B, 0, 0, 1, 0}, false},
        {{0x0B, 0, 0, 0}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsPlaceholderAudioPacket(c.message.data(), static_cast<int32_t>(c.message.size())), c.placeholder)
            << c.message.size();
    }
    // A null message gives false even with a length of 5.
    EXPECT_FALSE(IsPlaceholderAudioPacket(nullptr, 5));
}
