/*
 * Holds the decoder's standard data tables and builds, once, the tables that follow from a
 * formula. ComputeTables fills one Mp3ComputedTables value field by field, and GetMp3Tables hands
 * out a reference to a single static copy made on the first call. The DCT factors are laid out for
 * the recursive FastDct of the synthesis code, which moves its factor pointer on by half the size
 * at each level. The 512-entry window is unfolded from the 257 stored entries.
 */
#include "Mp3Tables.h"

#include <cmath>

// Scale-factor bands: ISO/IEC 11172-3 Annex B, Table B.8 (MPEG-1: 44.1, 48, 32 kHz); ISO/IEC
// 13818-3 Annex B, Table B.2 (MPEG-2: 22.05, 24, 16 kHz); the MPEG 2.5 extension's published band
// tables (11.025, 12, 8 kHz).
const ScalefactorBands kScalefactorBands[3][3] = {
    {
        {{0, 4, 8, 12, 16, 20, 24, 30, 36, 44, 52, 62, 74, 90, 110, 134, 162, 196, 238, 288, 342, 418, 576},
         {0, 4, 8, 12, 16, 22, 30, 40, 52, 66, 84, 106, 136, 192}},
        {{0, 4, 8, 12, 16, 20, 24, 30, 36, 42, 50, 60, 72, 88, 106, 128, 156, 190, 230, 276, 330, 384, 576},
         {0, 4, 8, 12, 16, 22, 28, 38, 50, 64, 80, 100, 126, 192}},
        {{0, 4, 8, 12, 16, 20, 24, 30, 36, 44, 54, 66, 82, 102, 126, 156, 194, 240, 296, 364, 448, 550, 576},
         {0, 4, 8, 12, 16, 22, 30, 42, 58, 78, 104, 138, 180, 192}},
    },
    {
        {{0, 6, 12, 18, 24, 30, 36, 44, 54, 66, 80, 96, 116, 140, 168, 200, 238, 284, 336, 396, 464, 522, 576},
         {0, 4, 8, 12, 18, 24, 32, 42, 56, 74, 100, 132, 174, 192}},
        {{0, 6, 12, 18, 24, 30, 36, 44, 54, 66, 80, 96, 114, 136, 162, 194, 232, 278, 332, 394, 464, 540, 576},
         {0, 4, 8, 12, 18, 26, 36, 48, 62, 80, 104, 136, 180, 192}},
        {{0, 6, 12, 18, 24, 30, 36, 44, 54, 66, 80, 96, 116, 140, 168, 200, 238, 284, 336, 396, 464, 522, 576},
         {0, 4, 8, 12, 18, 26, 36, 48, 62, 80, 104, 134, 174, 192}},
    },
    {
        {{0, 6, 12, 18, 24, 30, 36, 44, 54, 66, 80, 96, 116, 140, 168, 200, 238, 284, 336, 396, 464, 522, 576},
         {0, 4, 8, 12, 18, 26, 36, 48, 62, 80, 104, 134, 174, 192}},
        {{0, 6, 12, 18, 24, 30, 36, 44, 54, 66, 80, 96, 116, 140, 168, 200, 238, 284, 336, 396, 464, 522, 576},
         {0, 4, 8, 12, 18, 26, 36, 48, 62, 80, 104, 134, 174, 192}},
        {{0, 12, 24, 36, 48, 60, 72, 88, 108, 132, 160, 192, 232, 280, 336, 400, 476, 566, 568, 570, 572, 574, 576},
         {0, 8, 16, 24, 36, 52, 72, 96, 124, 160, 162, 164, 166, 192}},
    },
};

// ISO/IEC 11172-3 Annex B, Table B.6.
const uint8_t kPretab[22] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 3, 3, 3, 2, 0};

// ISO/IEC 11172-3 2.4.2.7 (scalefac_compress).
const uint8_t kScalefactorLengths[2][16] = {
    {0, 0, 0, 0, 3, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4},
    {0, 1, 2, 3, 0, 1, 2, 3, 1, 2, 3, 1, 2, 3, 2, 3},
};

// ISO/IEC 13818-3 2.4.3.2, the table of nr_of_sfb.
const uint8_t kLowRatePartitions[6][3][4] = {
    {{6, 5, 5, 5}, {9, 9, 9, 9}, {6, 9, 9, 9}},
    {{6, 5, 7, 3}, {9, 9, 12, 6}, {6, 9, 12, 6}},
    {{11, 10, 0, 0}, {18, 18, 0, 0}, {15, 18, 0, 0}},
    {{7, 7, 7, 0}, {12, 12, 12, 0}, {6, 15, 12, 0}},
    {{6, 6, 6, 3}, {12, 9, 9, 6}, {6, 12, 9, 6}},
    {{8, 8, 5, 0}, {15, 12, 9, 0}, {6, 18, 9, 0}},
};

namespace {

// The synthesis window of ISO/IEC 11172-3 Annex B, Table B.3, entries 0 to 256 in units of 2^-16
// (every entry of the table is a multiple of 2^-16); the rest follows by symmetry.
constexpr int32_t kSynthesisWindowHalf[257] = {
#include "Mp3SynthesisWindow.inc"
};

// The alias-reduction coefficients c(i) of ISO/IEC 11172-3 Annex B, Table B.9.
constexpr double kAliasCoefficients[8] = {-0.6, -0.535, -0.33, -0.185, -0.095, -0.041, -0.0142, -0.0037};

constexpr double kPi = 3.14159265358979323846;

// Returns entry i (0 to 35) of the 36-point long window for a block type. Type 1 keeps the normal
// sine rise for 0 to 17, holds 1 for 18 to 23, falls over a 12-point sine for 24 to 29 and is 0
// after; type 3 mirrors this. For example, type 1 at i = 24 gives sin(6.5 pi / 12), about 0.991,
// and at i = 29 about 0.131. Types 0 and 2 both take the plain sine.
double LongWindow(int blockType, int i)
{
    const double normal = std::sin(kPi / 36 * (i + 0.5));
    switch (blockType) {
    case 1: // start
        if (i < 18) {
            return normal;
        }
        if (i < 24) {
            return 1.0;
        }
        if (i < 30) {
            return std::sin(kPi / 12 * (i - 18 + 0.5));
        }
        return 0.0;
    case 3: // stop
        if (i < 6) {
            return 0.0;
        }
        if (i < 12) {
            return std::sin(kPi / 12 * (i - 6 + 0.5));
        }
        if (i < 18) {
            return 1.0;
        }
        return normal;
    default:
        return normal;
    }
}

Mp3ComputedTables ComputeTables()
{
    Mp3ComputedTables t{};
    for (int i = 0; i < 128; ++i) {
        // Example: gain[4] = 32768 * 2^-1 = 16384, and pow43[8] = 8^(4/3) = 16.
        t.gain[i] = static_cast<float>(32768.0 * std::pow(2.0, -i / 4.0));
        t.pow43[i] = static_cast<float>(std::pow(static_cast<double>(i), 4.0 / 3.0));
    }
    for (int k = 0; k < 18; ++k) {
        for (int j = 0; j < 18; ++j) {
            // j maps to output i = j for j < 9 and i = j + 9 for j >= 9, so j = 12 holds output
            // 21.
            const int i = j < 9 ? j : j + 9;
            t.imdctHalf[k][j] = static_cast<float>(std::cos(kPi / 72 * (2 * i + 1 + 18) * (2 * k + 1)));
        }
    }
    for (int type = 0; type < 4; ++type) {
        for (int i = 0; i < 36; ++i) {
            t.longWindows[type][i] = static_cast<float>(LongWindow(type, i));
        }
    }
    for (int k = 0; k < 6; ++k) {
        for (int i = 0; i < 12; ++i) {
            t.imdctShort[k][i] = static_cast<float>(
                std::cos(kPi / 24 * (2 * i + 1 + 6) * (2 * k + 1)) * std::sin(kPi / 12 * (i + 0.5)));
        }
    }
    for (int i = 0; i < 8; ++i) {
        // cs = 1 / sqrt(1 + c^2) and ca = c / sqrt(1 + c^2), so cs^2 + ca^2 = 1; for c = -0.6 the
        // root is about 1.166, giving cs about 0.857 and ca about -0.514.
        const double root = std::sqrt(1.0 + kAliasCoefficients[i] * kAliasCoefficients[i]);
        t.aliasCs[i] = static_cast<float>(1.0 / root);
        t.aliasCa[i] = static_cast<float>(kAliasCoefficients[i] / root);
    }
    // Fills 16, 8, 4, 2 and 1 factors at offsets 0, 16, 24, 28 and 30, which is where FastDct<32>
    // and its halves find them through factors + kHalf; entry 31 keeps the zero of the
    // value-initialized struct. For n = 2, k = 0 the factor is 1 / (2 cos(pi / 4)), about 0.7071.
    for (int n = 32, offset = 0; n >= 2; offset += n / 2, n /= 2) {
        for (int k = 0; k < n / 2; ++k) {
            t.dctFactors[offset + k] = static_cast<float>(1.0 / (2.0 * std::cos((2 * k + 1) * kPi / (2 * n))));
        }
    }
    for (int i = 0; i < 512; ++i) {
        int32_t units = 0;
        // Entries past 256 are read from 512 - i with their sign flipped, except at multiples of
        // 64: i = 320 takes +half[192] and i = 300 takes -half[212]. Every entry is then scaled by
        // 2^-16.
        if (i <= 256) {
            units = kSynthesisWindowHalf[i];
        } else {
            units = (i % 64 == 0) ? kSynthesisWindowHalf[512 - i] : -kSynthesisWindowHalf[512 - i];
        }
        t.window[i] = static_cast<float>(units / 65536.0);
    }
    for (int p = 0; p < 7; ++p) {
        const double s = std::sin(p * kPi / 12);
        const double c = std::cos(p * kPi / 12);
        // p runs 0 to 6: p = 0 gives left 0 and right 1, p = 3 gives 0.5 each, p = 6 gives left 1
        // and right 0; the two always sum to 1.
        t.intensityLeft[p] = static_cast<float>(s / (s + c));
        t.intensityRight[p] = static_cast<float>(c / (s + c));
    }
    for (int scale = 0; scale < 2; ++scale) {
        for (int power = 0; power < 32; ++power) {
            // Scale 0 steps by 2^-1/4 per power and scale 1 by 2^-1/2, so power 4 gives 0.5 and
            // 0.25.
            t.lowRateIntensity[scale][power] = static_cast<float>(std::pow(2.0, -power * (scale == 0 ? 0.25 : 0.5)));
        }
    }
    return t;
}

} // namespace

const Mp3ComputedTables& GetMp3Tables()
{
    // A function-local static: the language runs ComputeTables once, on the first call, even when
    // several threads make that call together, and every later call returns the same object.
    static const Mp3ComputedTables tables = ComputeTables();
    return tables;
}
