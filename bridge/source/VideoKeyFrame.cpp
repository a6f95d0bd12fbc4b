/*
 * Tells from the first bytes of an FLV video tag body whether it starts a key picture.
 */
#include "bridge/VideoKeyFrame.h"

namespace NsBridge {

namespace {

constexpr uint8_t kExtendedHeader = 0x80;
constexpr uint8_t kKeyFrameBit = 0x10;
constexpr uint8_t kKeyFrame = 1;
constexpr uint8_t kVideoCodecAvc = 7;
constexpr uint8_t kAvcNalUnits = 1;

} // namespace

bool IsKeyPicture(const uint8_t* body, uint32_t length)
{
    if (length == 0) {
        return false;
    }
    // With the extended-header bit set, only the key-frame bit decides.
    if ((body[0] & kExtendedHeader) != 0) {
        return (body[0] & kKeyFrameBit) != 0;
    }
    if ((body[0] >> 4) != kKeyFrame) {
        return false;
    }
    // A non-AVC key frame counts; an AVC one counts only if its second byte marks NAL units.
    return (body[0] & 0x0F) != kVideoCodecAvc || (length >= 2 && body[1] == kAvcNalUnits);
}

} // namespace NsBridge
