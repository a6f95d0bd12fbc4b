#pragma once
// Constant tables of the Layer III decoder: the standards' data (Mp3Tables.cpp) and the tables
// that have a formula, computed once at start-up.

#include <cstdint>

// Scale-factor band boundaries in spectral lines: 22 long bands (23 edges, the last band runs to
// 576) and 13 short bands (14 edges, in lines of one window).
struct ScalefactorBands {
    uint16_t longEdges[23];
    uint16_t shortEdges[14];
};

// Indexed by version index (0 MPEG-1, 1 MPEG-2, 2 MPEG 2.5) and sampling-frequency index.
extern const ScalefactorBands kScalefactorBands[3][3];

// Pre-emphasis added to the long-band scale factors when preflag is set.
extern const uint8_t kPretab[22];

// MPEG-1 scale-factor lengths (slen1, slen2) by scalefac_compress.
extern const uint8_t kScalefactorLengths[2][16];

// Scale-factor counts of the four partitions of the lower sampling frequencies, by partition
// table (0-2 without, 3-5 with intensity stereo on the right channel) and block kind (0 long,
// 1 short, 2 mixed).
extern const uint8_t kLowRatePartitions[6][3][4];

// The tables with a formula.
struct Mp3ComputedTables {
    float gain[128];           // 32768 * 2^(-i/4)
    float pow43[128];          // i^(4/3)
    float imdctHalf[18][18];   // [k][j]: the 36-point IMDCT at outputs 0-8 (j < 9) and 18-26 (j >= 9)
    float longWindows[4][36];  // by block type (2 unused: short blocks have their own)
    float imdctShort[6][12];   // cosines of the 12-point IMDCT times the short window
    float aliasCs[8];          // alias-reduction butterflies
    float aliasCa[8];
    float dctFactors[32];      // 1 / (2 cos((2k + 1) pi / 2n)) for n = 32, 16, 8, 4, 2 at offsets 0, 16, 24, 28, 30
    float window[512];         // synthesis window
    float intensityLeft[7];    // MPEG-1 intensity ratios by position
    float intensityRight[7];
    float lowRateIntensity[2][32]; // io^((p + 1) / 2) style factors by intensity scale and power
};

const Mp3ComputedTables& GetMp3Tables();
