#pragma once
// The AVCDecoderConfigurationRecord (the payload of an AVC sequence header, the body of an
// avcC box), with its first SPS and first PPS.

#include <cstdint>
#include <vector>

struct AvcConfig {
    uint8_t configurationVersion = 0;
    uint8_t AVCProfileIndication = 0;
    uint8_t profile_compatibility = 0;
    uint8_t AVCLevelIndication = 0;
    uint8_t lengthSizeMinusOneByte = 0; // kept whole, reserved bits included
    uint8_t numOfSequenceParameterSetsByte = 0; // kept whole, reserved bits included
    uint16_t spsLength = 0;
    std::vector<uint8_t> sps; // the first SPS NAL unit, its header byte included
    uint8_t numOfPictureParameterSets = 0;
    uint16_t ppsLength = 0;
    std::vector<uint8_t> pps; // the first PPS NAL unit

    // Bytes of each NAL unit's length field in the samples: 1, 2, 3 or 4.
    int NalLengthSize() const { return (lengthSizeMinusOneByte & 0x03) + 1; }
};

uint16_t ReadUInt16BE(const uint8_t* bytes);

// Reads the record's header, its first SPS and its first PPS (further ones are not read).
// Gives SPS length + PPS length + 11 when the record holds them all with non-zero counts and
// lengths, else 0; `config` then holds what was read before the failure.
uint32_t ParseAvcConfig(AvcConfig& config, const uint8_t* bytes, uint32_t length);

// The bytes that ParseAvcConfig took for an already parsed record.
uint32_t AvcConfigSize(const AvcConfig& config);
