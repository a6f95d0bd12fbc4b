/*
 * Parses an AVC decoder configuration record: six single-byte fields, a big-endian SPS length and
 * the SPS, then the PPS count, a PPS length and the PPS. Only the first SPS and PPS are read, and
 * AvcConfigSize gives the bytes that layout takes, which is also the parse result.
 */
#include "media/AvcConfig.h"

namespace {

constexpr uint32_t kHeaderSize = 8;      // six single bytes and the SPS length
constexpr uint32_t kBetweenSetsSize = 3; // the PPS count and the PPS length
constexpr uint32_t kFixedSize = kHeaderSize + kBetweenSetsSize;

} // namespace

uint16_t ReadUInt16BE(const uint8_t* bytes)
{
    // Big-endian: bytes 0x01 0x2C give 300.
    return static_cast<uint16_t>(bytes[0] * 256 + bytes[1]);
}

uint32_t ParseAvcConfig(AvcConfig& config, const uint8_t* bytes, uint32_t length)
{
    if (bytes == nullptr || length < kHeaderSize) {
        return 0;
    }
    config.configurationVersion = bytes[0];
    config.AVCProfileIndication = bytes[1];
    config.profile_compatibility = bytes[2];
    config.AVCLevelIndication = bytes[3];
    config.lengthSizeMinusOneByte = bytes[4];
    config.numOfSequenceParameterSetsByte = bytes[5];
    config.spsLength = ReadUInt16BE(bytes + 6);

    const uint32_t spsEnd = kHeaderSize + config.spsLength;
    // The SPS and the three bytes after it must be present before those bytes are read.
    if (length < spsEnd + kBetweenSetsSize) {
        return 0;
    }
    config.sps.assign(bytes + kHeaderSize, bytes + spsEnd);
    config.numOfPictureParameterSets = bytes[spsEnd];
    config.ppsLength = ReadUInt16BE(bytes + spsEnd + 1);

    const uint32_t size = AvcConfigSize(config);
    // With an SPS of 25 bytes and a PPS of 4, the record needs 25 + 4 + 11 = 40 bytes.
    if (length < size) {
        return 0;
    }
    config.pps.assign(bytes + spsEnd + kBetweenSetsSize, bytes + size);

    // The SPS count sits in the low five bits, under three reserved bits that are set.
    const bool complete = (config.numOfSequenceParameterSetsByte & 0x1F) != 0 && config.spsLength != 0 &&
                          config.numOfPictureParameterSets != 0 && config.ppsLength != 0;
    // A record with zero sets or empty parameter sets still fills config but returns 0.
    return complete ? size : 0;
}

uint32_t AvcConfigSize(const AvcConfig& config)
{
    return uint32_t{config.spsLength} + config.ppsLength + kFixedSize;
}
