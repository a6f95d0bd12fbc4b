/*
 * Parses an H.264 sequence parameter set, starting at profile_idc, into H264SpsInfo. The helpers
 * run in bitstream order because each one consumes the next fields; syntax elements that are not
 * kept are still read so that later fields stay aligned. ParseSps works out the frame size in
 * pixels from the macroblock counts, checks it against kMaxSpsDimension and applies cropping only
 * when it fits. It then sets VUI defaults that the VUI fields, when present, overwrite. It returns
 * false for the profile values that isScalableProfile lists, for oversized frames, for HRD blocks
 * with too many CPBs and when the reader has failed.
 */
#include "media/H264Sps.h"

#include <algorithm>
#include <iterator>
#include <tuple>

namespace {

// When aspect_ratio_idc has this value, an explicit 16-bit SAR width and height follow it.
constexpr uint32_t kExtendedSar = 255;
// Caps the picture order count cycle, so at most 255 offsets are read.
constexpr uint32_t kMaxPocCycle = 255;
// An HRD block with more CPBs than this is rejected, which also bounds the loop over the CPBs.
constexpr uint32_t kMaxCpbCountMinus1 = 31;
constexpr uint32_t kMacroblockSize = 16;

bool isScalableProfile(uint8_t profile)
{
    return profile == 83 || profile == 86;
}

bool hasChromaFormatFields(uint8_t profile)
{
    // For the listed profile values the chroma fields are not read, and chroma_format_idc keeps
    // whatever value the caller's info held.
    return profile != 66 && profile != 77 && profile != 88;
}

void skipScalingMatrix(H264BitReader& reader, uint8_t chromaFormatIdc)
{
    // Each present list is skipped: the first six hold 16 coefficients and the rest hold 64.
    const int lists = chromaFormatIdc == 3 ? 12 : 8;
    for (int i = 0; i < lists; ++i) {
        if (reader.ReadBit() != 0) {
            SkipScalingList(reader, i < 6 ? 16 : 64);
        }
    }
}

void readChromaFormat(H264BitReader& reader, H264SpsInfo& info, bool& separateColourPlanes)
{
    // Clamping before the narrowing cast stops a large code such as 259 from wrapping to 3.
    info.chroma_format_idc = static_cast<uint8_t>(std::min<uint32_t>(reader.ReadUE(), 255));
    if (info.chroma_format_idc == 3) {
        separateColourPlanes = reader.ReadBit() != 0;
    }
    info.bit_depth_luma_minus8 = reader.ReadUE();
    info.bit_depth_chroma_minus8 = reader.ReadUE();
    info.qpprime_y_zero_transform_bypass_flag = static_cast<uint8_t>(reader.ReadBit());
    info.seq_scaling_matrix_present_flag = static_cast<uint8_t>(reader.ReadBit());
    if (info.seq_scaling_matrix_present_flag != 0) {
        skipScalingMatrix(reader, info.chroma_format_idc);
    }
}

void readPictureOrder(H264BitReader& reader, H264SpsInfo& info)
{
    // Only types 0 and 1 carry further fields; any other value reads nothing more here.
    info.pic_order_cnt_type = reader.ReadUE();
    if (info.pic_order_cnt_type == 0) {
        info.log2_max_pic_order_cnt_lsb_minus4 = reader.ReadUE();
    } else if (info.pic_order_cnt_type == 1) {
        info.delta_pic_order_always_zero_flag = static_cast<uint8_t>(reader.ReadBit());
        info.offset_for_non_ref_pic = reader.ReadSE();
        info.offset_for_top_to_bottom_field = reader.ReadSE();
        info.num_ref_frames_in_pic_order_cnt_cycle = std::min(reader.ReadUE(), kMaxPocCycle);
        for (uint32_t i = 0; i < info.num_ref_frames_in_pic_order_cnt_cycle; ++i) {
            info.offset_for_ref_frame[i] = reader.ReadSE();
        }
    }
}

// Crop offsets count in chroma sample units: 2 horizontally for 4:2:0 and 4:2:2, 2 vertically
// for 4:2:0, 1 otherwise (monochrome and 4:4:4 included); field coding doubles the vertical unit.
void readCropping(H264BitReader& reader, H264SpsInfo& info, bool separateColourPlanes)
{
    // With separate colour planes, cropping uses the units of ChromaArrayType 0, which is 1 in
    // each direction.
    const uint8_t chromaArrayType = separateColourPlanes ? 0 : info.chroma_format_idc;
    const uint64_t unitX = (chromaArrayType == 1 || chromaArrayType == 2) ? 2 : 1;
    const uint64_t unitY = (chromaArrayType == 1 ? 2 : 1) * (info.frame_mbs_only_flag != 0 ? 1 : 2);
    const uint64_t left = reader.ReadUE() * unitX;
    const uint64_t right = reader.ReadUE() * unitX;
    const uint64_t top = reader.ReadUE() * unitY;
    const uint64_t bottom = reader.ReadUE() * unitY;
    // Example: for frame-coded 4:2:0 content unitY is 2, so a bottom offset of 4 crops 8 lines and
    // a height of 1088 becomes 1080. An axis whose offsets would use the whole dimension is left
    // uncropped, and the 64-bit products cannot wrap.
    if (left + right < info.width) {
        info.crop_left = static_cast<uint32_t>(left);
        info.crop_right = static_cast<uint32_t>(right);
    }
    if (top + bottom < info.height) {
        info.crop_top = static_cast<uint32_t>(top);
        info.crop_bottom = static_cast<uint32_t>(bottom);
    }
}

bool skipHrdParameters(H264BitReader& reader)
{
    const uint32_t cpbCountMinus1 = reader.ReadUE();
    if (cpbCountMinus1 > kMaxCpbCountMinus1) {
        return false;
    }
    reader.ReadBits(4); // bit_rate_scale
    reader.ReadBits(4); // cpb_size_scale
    for (uint32_t i = 0; i <= cpbCountMinus1; ++i) {
        reader.ReadUE(); // bit_rate_value_minus1
        reader.ReadUE(); // cpb_size_value_minus1
        reader.ReadBit(); // cbr_flag
    }
    reader.ReadBits(20); // four delay and offset lengths of 5 bits each
    return true;
}

uint8_t colourMatrixClass(uint32_t matrixCoefficients)
{
    switch (matrixCoefficients) {
    case 4:
        return 3;
    case 5:
    case 6:
        return 0;
    case 7:
        return 2;
    default:
        return 1;
    }
}

// The colour fields change only when a colour description is present; otherwise the values from
// setVuiDefaults stay.
void readVideoSignalType(H264BitReader& reader, H264SpsInfo& info)
{
    reader.ReadBits(3); // video_format
    info.video_full_range_flag = static_cast<uint8_t>(reader.ReadBit());
    if (reader.ReadBit() != 0) { // colour_description_present_flag
        info.colour_primaries = reader.ReadBits(8);
        info.transfer_characteristics = reader.ReadBits(8);
        info.matrix_coefficients = reader.ReadBits(8);
        // Coefficient values other than 4 to 7 fall to class 1.
        info.colour_matrix_class = colourMatrixClass(info.matrix_coefficients);
    }
}

// Reads the VUI in syntax order, keeps the aspect ratio, signal type and timing, and discards the
// rest. It fails only when an HRD block has too many CPBs.
bool readVui(H264BitReader& reader, H264SpsInfo& info)
{
    if (reader.ReadBit() != 0) { // aspect_ratio_info_present_flag
        const uint32_t aspectRatioIdc = reader.ReadBits(8);
        if (aspectRatioIdc == kExtendedSar) {
            info.sar_width = reader.ReadBits(16);
            info.sar_height = reader.ReadBits(16);
        } else {
            // Values past the end of the table, like index 0, answer 1:1.
            std::tie(info.sar_width, info.sar_height) = GetSampleAspectRatio(aspectRatioIdc);
        }
    }
    if (reader.ReadBit() != 0) { // overscan_info_present_flag
        reader.ReadBit();
    }
    if (reader.ReadBit() != 0) { // video_signal_type_present_flag
        readVideoSignalType(reader, info);
    }
    if (reader.ReadBit() != 0) { // chroma_loc_info_present_flag
        reader.ReadUE();
        reader.ReadUE();
    }
    info.timing_info_present_flag = static_cast<uint8_t>(reader.ReadBit());
    if (info.timing_info_present_flag != 0) {
        info.num_units_in_tick = reader.ReadBits(32);
        info.time_scale = reader.ReadBits(32);
        reader.ReadBit(); // fixed_frame_rate_flag
    }
    const bool nalHrd = reader.ReadBit() != 0;
    if (nalHrd && !skipHrdParameters(reader)) {
        return false;
    }
    const bool vclHrd = reader.ReadBit() != 0;
    if (vclHrd && !skipHrdParameters(reader)) {
        return false;
    }
    // A single low-delay flag follows whenever at least one of the two HRD blocks is present.
    if (nalHrd || vclHrd) {
        reader.ReadBit(); // low_delay_hrd_flag
    }
    reader.ReadBit(); // pic_struct_present_flag
    if (reader.ReadBit() != 0) { // bitstream_restriction_flag
        reader.ReadBit();
        // After the first flag of the bitstream restriction come six Exp-Golomb values, all of
        // them discarded.
        for (int i = 0; i < 6; ++i) {
            reader.ReadUE();
        }
    }
    return true;
}

// These values stand for the VUI, or any part of it, that the stream leaves out.
void setVuiDefaults(H264SpsInfo& info)
{
    info.sar_width = 1;
    info.sar_height = 1;
    info.video_full_range_flag = 0;
    info.colour_primaries = 1;
    info.transfer_characteristics = 1;
    info.matrix_coefficients = 1;
    info.colour_matrix_class = 0;
    info.timing_info_present_flag = 0;
    info.num_units_in_tick = 0;
    info.time_scale = 0;
}

} // namespace

void SkipScalingList(H264BitReader& reader, int size)
{
    // Once nextScale reaches 0, no further deltas are read and the rest of the list repeats
    // lastScale. Example: lastScale 8 plus a delta of -8 gives 0, so the list ends early.
    int lastScale = 8;
    int nextScale = 8;
    for (int j = 0; j < size; ++j) {
        if (nextScale != 0) {
            const int64_t deltaScale = reader.ReadSE();
            // The double modulo maps negative sums into 0..255; for example, 8 + (-10) gives 254.
            nextScale = static_cast<int>(((lastScale + deltaScale) % 256 + 256) % 256);
        }
        if (nextScale != 0) {
            lastScale = nextScale;
        }
    }
}

std::pair<uint32_t, uint32_t> GetSampleAspectRatio(uint32_t aspectRatioIdc)
{
    static constexpr std::pair<uint32_t, uint32_t> kTable[] = {
        {1, 1},   {1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33}, {24, 11}, {20, 11}, {32, 11},
        {80, 33}, {18, 11}, {15, 11}, {64, 33}, {160, 99}, {4, 3},  {3, 2},   {2, 1},
    };
    // Indices from 0 to 16 are looked up in the table, and any larger index answers 1:1.
    if (aspectRatioIdc < std::size(kTable)) {
        return kTable[aspectRatioIdc];
    }
    return {1, 1};
}

bool ParseSps(H264BitReader& reader, H264SpsInfo& info)
{
    info.profile_idc = static_cast<uint8_t>(reader.ReadBits(8));
    reader.ReadBits(3); // constraint_set0..2
    // These five bits follow the three discarded constraint flags and are kept unparsed.
    info.constraint_flags = static_cast<uint8_t>(reader.ReadBits(5));
    info.level_idc = static_cast<uint8_t>(reader.ReadBits(8));
    info.seq_parameter_set_id = reader.ReadUE();

    bool separateColourPlanes = false;
    if (hasChromaFormatFields(info.profile_idc)) {
        readChromaFormat(reader, info, separateColourPlanes);
    }
    // The chroma fields are read before this check so that the reader's position matches the
    // syntax whichever way the check goes.
    if (isScalableProfile(info.profile_idc)) {
        return false;
    }

    info.log2_max_frame_num_minus4 = reader.ReadUE();
    readPictureOrder(reader, info);
    info.max_num_ref_frames = reader.ReadUE();
    reader.ReadBit(); // gaps_in_frame_num_value_allowed_flag
    info.pic_width_in_mbs_minus1 = reader.ReadUE();
    info.pic_height_in_map_units_minus1 = reader.ReadUE();
    info.frame_mbs_only_flag = static_cast<uint8_t>(reader.ReadBit());
    if (info.frame_mbs_only_flag == 0) {
        reader.ReadBit(); // mb_adaptive_frame_field_flag
    }
    reader.ReadBit(); // direct_8x8_inference_flag
    info.frame_cropping_flag = static_cast<uint8_t>(reader.ReadBit());

    // Example: pic_width_in_mbs_minus1 = 119 gives 1920, and 67 map units with frame_mbs_only
    // gives 1088. For field coding, 33 map units times 2 also gives 1088. The 64-bit products
    // cannot overflow before the limit check.
    const uint64_t width = (uint64_t{info.pic_width_in_mbs_minus1} + 1) * kMacroblockSize;
    const uint64_t height = (uint64_t{info.pic_height_in_map_units_minus1} + 1) * kMacroblockSize *
                            (info.frame_mbs_only_flag != 0 ? 1 : 2);
    if (reader.Failed() || width > kMaxSpsDimension || height > kMaxSpsDimension) {
        return false;
    }
    info.width = static_cast<uint32_t>(width);
    info.height = static_cast<uint32_t>(height);

    // Crops are reset on every parse because readCropping writes only the axes whose offsets fit,
    // and a reused info must not keep old values.
    info.crop_left = info.crop_right = info.crop_top = info.crop_bottom = 0;
    if (info.frame_cropping_flag != 0) {
        readCropping(reader, info, separateColourPlanes);
    }

    // The defaults are set before the VUI is read so that fields present in the stream overwrite
    // them.
    setVuiDefaults(info);
    info.vui_parameters_present_flag = static_cast<uint8_t>(reader.ReadBit());
    if (info.vui_parameters_present_flag != 0 && !readVui(reader, info)) {
        return false;
    }
    // This last check catches Exp-Golomb failures raised while reading the cropping or the VUI.
    return !reader.Failed();
}
