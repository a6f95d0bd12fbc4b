#include "bridge/DecoderConfiguration.h"

namespace NsBridge {

namespace {

constexpr uint8_t kVideoCodecAvc = 7;
constexpr uint8_t kVideoCommandFrame = 5; // its body's second byte is a command, not a packet type
constexpr uint8_t kSoundFormatAac = 10;
constexpr uint8_t kConfigurationPacket = 0;

} // namespace

bool IsAvcDecoderConfiguration(const uint8_t* body, uint32_t length)
{
    return length >= 2 && (body[0] & 0x0F) == kVideoCodecAvc && (body[0] >> 4) != kVideoCommandFrame &&
           body[1] == kConfigurationPacket;
}

bool IsAacDecoderConfiguration(const uint8_t* body, uint32_t length)
{
    return length >= 2 && (body[0] >> 4) == kSoundFormatAac && body[1] == kConfigurationPacket;
}

} // namespace NsBridge
