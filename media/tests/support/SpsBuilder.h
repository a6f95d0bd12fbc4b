/*
 * BuildTestSps writes a sequence parameter set field by field in stream order through
 * TestBitWriter, taking fixed values for every field that TestSpsFields does not expose. Optional
 * sections appear only when their field asks for them. EscapeTestRbsp then inserts
 * emulation-prevention bytes into the finished payload. The defaults give profile 100, 4:2:0,
 * progressive 1920x1088 with no cropping and no VUI.
 */
#pragma once
// Hand-made sequence parameter sets for tests, field by field.

#include "BitWriter.h"

#include <cstdint>
#include <vector>

struct TestSpsFields {
    int profile = 100;
    int level = 40;
    int chromaFormat = 1;
    bool scalingMatrix = false; // every list present, each of 16 or 64 deltas of +1
    int widthInMbs = 120;
    // Frame height in macroblocks is this value when frameMbsOnly, twice it otherwise; 68 × 16
    // gives 1088 luma rows.
    int heightInMapUnits = 68;
    bool frameMbsOnly = true;
    bool cropping = false;
    int cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
    bool vui = false;
    int aspectRatioIdc = -1; // -1: no aspect ratio information
    int sarWidth = 0, sarHeight = 0;
    int matrixCoefficients = -1; // -1: no colour description
    uint32_t numUnitsInTick = 0, timeScale = 0; // both 0: no timing information
    int cpbCountMinus1 = -1; // -1: no NAL HRD parameters
};

// Inserts the emulation-prevention byte 03 wherever two zero bytes precede a byte below 4.
inline std::vector<uint8_t> EscapeTestRbsp(const std::vector<uint8_t>& rbsp)
{
    std::vector<uint8_t> escaped;
    int zeros = 0;
    for (uint8_t byte : rbsp) {
        // Example: 00 00 01 becomes 00 00 03 01. The count restarts after the inserted 03, so 00
        // 00 00 00 becomes 00 00 03 00 00.
        if (zeros == 2 && byte <= 3) {
            escaped.push_back(3);
            zeros = 0;
        }
        escaped.push_back(byte);
        zeros = byte == 0 ? zeros + 1 : 0;
    }
    return escaped;
}

// The SPS payload (escaped) without its NAL header byte.
inline std::vector<uint8_t> BuildTestSps(const TestSpsFields& f)
{
    TestBitWriter w;
    w.Bits(f.profile, 8).Bits(0, 8).Bits(f.level, 8).UE(0);
    // Only profiles other than 66, 77 and 88 carry the chroma, bit-depth and scaling-matrix
    // fields.
    if (f.profile != 66 && f.profile != 77 && f.profile != 88) {
        w.UE(f.chromaFormat);
        if (f.chromaFormat == 3) {
            w.Bit(0);
        }
        w.UE(0).UE(0).Bit(0).Bit(f.scalingMatrix ? 1 : 0);
        if (f.scalingMatrix) {
            // The first 6 lists have 16 entries and the rest 64, so 4:2:0 writes 6 × 16 + 2 × 64 =
            // 224 deltas.
            const int lists = f.chromaFormat == 3 ? 12 : 8;
            for (int i = 0; i < lists; ++i) {
                w.Bit(1);
                for (int j = 0; j < (i < 6 ? 16 : 64); ++j) {
                    w.SE(1);
                }
            }
        }
    }
    w.UE(0).UE(0).UE(2); // log2_max_frame_num_minus4, pic_order_cnt_type 0, lsb
    // The 4 is max_num_ref_frames and the 0 the gaps flag; width and height go in minus one, so
    // both fields must be at least 1.
    w.UE(4).Bit(0).UE(f.widthInMbs - 1).UE(f.heightInMapUnits - 1).Bit(f.frameMbsOnly ? 1 : 0);
    if (!f.frameMbsOnly) {
        // mb_adaptive_frame_field_flag exists only for field-capable streams.
        w.Bit(1);
    }
    w.Bit(1).Bit(f.cropping ? 1 : 0);
    if (f.cropping) {
        w.UE(f.cropLeft).UE(f.cropRight).UE(f.cropTop).UE(f.cropBottom);
    }
    w.Bit(f.vui ? 1 : 0);
    if (f.vui) {
        w.Bit(f.aspectRatioIdc >= 0 ? 1 : 0);
        if (f.aspectRatioIdc >= 0) {
            w.Bits(f.aspectRatioIdc, 8);
            // 255 is the extended value, the only one followed by an explicit 16-bit SAR width and
            // height.
            if (f.aspectRatioIdc == 255) {
                w.Bits(f.sarWidth, 16).Bits(f.sarHeight, 16);
            }
        }
        w.Bit(0); // overscan
        w.Bit(f.matrixCoefficients >= 0 ? 1 : 0);
        if (f.matrixCoefficients >= 0) {
            w.Bits(5, 3).Bit(1).Bit(1).Bits(1, 8).Bits(1, 8).Bits(f.matrixCoefficients, 8);
        }
        w.Bit(0); // chroma location
        // Either value non-zero emits both, so numUnitsInTick 0 with timeScale 50 still writes
        // timing, with fixed_frame_rate_flag 1.
        const bool timing = f.numUnitsInTick != 0 || f.timeScale != 0;
        w.Bit(timing ? 1 : 0);
        if (timing) {
            w.Bits(f.numUnitsInTick, 32).Bits(f.timeScale, 32).Bit(1);
        }
        w.Bit(f.cpbCountMinus1 >= 0 ? 1 : 0);
        if (f.cpbCountMinus1 >= 0) {
            // Each of the cpbCountMinus1 + 1 entries gets fixed rate and size values of 1000 with
            // CBR off; the 20 zero bits are the four 5-bit delay and length fields.
            w.UE(f.cpbCountMinus1).Bits(0, 4).Bits(0, 4);
            for (int i = 0; i <= f.cpbCountMinus1; ++i) {
                w.UE(1000).UE(1000).Bit(0);
            }
            w.Bits(0, 20);
        }
        w.Bit(0); // VCL HRD
        // low_delay_hrd_flag is present only when some HRD section was written.
        if (f.cpbCountMinus1 >= 0) {
            w.Bit(0);
        }
        // pic_struct off, then bitstream restriction on with its motion-vector, size, reorder and
        // buffering fields.
        w.Bit(0).Bit(1).Bit(1).UE(0).UE(0).UE(16).UE(16).UE(0).UE(4);
    }
    // Escaping runs over the whole payload because zero runs can span field boundaries.
    return EscapeTestRbsp(w.Finish());
}
