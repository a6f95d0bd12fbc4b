#pragma once
// The fields of an H.264 sequence parameter set that the DASH writer needs, and its parser.

#include "media/H264BitReader.h"

#include <array>
#include <cstdint>
#include <utility>

struct H264SpsInfo {
    uint8_t profile_idc = 0;
    uint8_t constraint_flags = 0; // constraint_set3..5 and the two reserved bits (low five bits)
    uint8_t level_idc = 0;
    uint32_t seq_parameter_set_id = 0;

    uint8_t chroma_format_idc = 1;
    uint32_t bit_depth_luma_minus8 = 0;
    uint32_t bit_depth_chroma_minus8 = 0;
    uint8_t qpprime_y_zero_transform_bypass_flag = 0;
    uint8_t seq_scaling_matrix_present_flag = 0;

    uint32_t log2_max_frame_num_minus4 = 0;
    uint32_t max_num_ref_frames = 0;
    uint32_t pic_width_in_mbs_minus1 = 0;
    uint32_t pic_height_in_map_units_minus1 = 0;
    uint8_t frame_mbs_only_flag = 0;
    uint8_t video_full_range_flag = 0;
    uint32_t colour_primaries = 1;
    uint32_t transfer_characteristics = 1;
    uint32_t matrix_coefficients = 1;

    uint32_t pic_order_cnt_type = 0;
    uint32_t log2_max_pic_order_cnt_lsb_minus4 = 0;
    uint8_t delta_pic_order_always_zero_flag = 0;
    uint32_t num_ref_frames_in_pic_order_cnt_cycle = 0; // at most 255
    int32_t offset_for_top_to_bottom_field = 0;
    int32_t offset_for_non_ref_pic = 0;
    std::array<int32_t, 255> offset_for_ref_frame{};

    uint8_t frame_cropping_flag = 0;
    uint8_t vui_parameters_present_flag = 0;
    uint8_t timing_info_present_flag = 0;
    uint32_t num_units_in_tick = 0;
    uint32_t time_scale = 0;

    // Coded size in pixels and the cropping inside it, in pixels.
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t crop_left = 0;
    uint32_t crop_right = 0;
    uint32_t crop_top = 0;
    uint32_t crop_bottom = 0;

    uint32_t sar_width = 1;
    uint32_t sar_height = 1;
    // 0 for BT.601 matrices (5, 6), 1 for BT.709 and anything else, 2 for SMPTE 240M (7),
    // 3 for FCC (4).
    uint8_t colour_matrix_class = 0;
};

// Largest coded width or height accepted, in pixels: what the 16-bit sizes of an MP4 sample
// entry can carry, in whole macroblocks.
inline constexpr uint32_t kMaxSpsDimension = 65520;

// Consumes one scaling list of `size` (16 or 64) entries without keeping it.
void SkipScalingList(H264BitReader& reader, int size);

// The sample aspect ratio of an aspect_ratio_idc from 0 to 254 (255, the explicit form, is read
// by the caller); 1:1 for the unspecified and reserved indexes.
std::pair<uint32_t, uint32_t> GetSampleAspectRatio(uint32_t aspectRatioIdc);

// Parses an SPS (the NAL header byte removed). False for the scalable profiles 83 and 86,
// for an Exp-Golomb code too long to represent, for more than 32 HRD buffer specifications
// and for a coded size beyond kMaxSpsDimension; `info` then holds what was read before.
bool ParseSps(H264BitReader& reader, H264SpsInfo& info);
