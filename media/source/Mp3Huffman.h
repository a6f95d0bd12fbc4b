#pragma once
// The Layer III decoding state of one decoder and the decoding of one frame: side information,
// the bit reservoir of main data, scale factors, Huffman decoding, requantisation, stereo
// processing, the hybrid filter bank (alias reduction, IMDCT, overlap-add) and the polyphase
// synthesis into 16-bit PCM.

#include "BitStream.h"
#include "HuffmanDecoder.h"
#include "HuffmanTable.h"
#include "MpegBitStream.h"
#include "Mp3SideInfo.h"
#include "Mp3Tables.h"

#include <cstdint>

class CMp3Huffman : public CHuffmanDecoder {
public:
    static constexpr uint32_t kReservoirBytes = 2048;

    // Reads headers and side information straight from `input`, which must outlive the decoder.
    explicit CMp3Huffman(CMpegBitStream& input);

    // Empties the bit reservoir.
    void ResetReservoir() { m_reservoir.Reset(); }

    // Clears the filter memories (overlap-add and synthesis) and the working buffers.
    void ResetFilters();

    // Decodes the frame at the input's read position, which CMpegBitStream::Sync found complete,
    // into interleaved 16-bit PCM, and moves the read position to the end of the frame.
    // kMp3Ok, or kMp3CrcError / kMp3NoMainData for a damaged frame (still a full frame of PCM),
    // or an error before anything is read (kMp3WrongLayer, kMp3BufferTooSmall).
    uint32_t DecodeFrame(int16_t* pcm, uint32_t capacityBytes, uint32_t& pcmBytes);

private:
    struct Scalefactors {
        uint8_t longBands[22];
        uint8_t shortBands[13][3];
    };

    // The scale factors and Huffman data (part2_3) of one granule and channel into m_spectrum;
    // false for a damaged granule.
    bool DecodeChannel(uint32_t gr, uint32_t ch);
    uint32_t ReadScalefactors(uint32_t gr, uint32_t ch); // answers the bits read
    uint32_t ReadMpeg1Scalefactors(uint32_t gr, uint32_t ch);
    uint32_t ReadLowRateScalefactors(uint32_t ch);
    void Requantize(uint32_t gr, uint32_t ch);
    bool ProcessStereo(uint32_t gr);
    bool StereoBand(uint32_t first, uint32_t count, bool intensity, uint32_t position, uint32_t illegalPosition);
    bool ProcessIntensityStereo(uint32_t gr);
    void HybridFilter(uint32_t gr, uint32_t ch);
    void ReorderShortBlocks(uint32_t ch, uint32_t firstBand);
    void Synthesize(uint32_t ch, int16_t* pcm, uint32_t stride);

    uint32_t LongBandsOfMixedBlock() const { return m_header.IsMpeg1() ? 8 : 6; }
    bool IsLowest8k() const { return m_header.versionIndex == 2 && m_header.samplingIndex == 2; }

    CMpegBitStream& m_input;
    CBitStream m_reservoir;

    // The frame being decoded.
    CMpegHeader m_header;
    const ScalefactorBands* m_bands = nullptr;
    Mp3SideInfo m_sideInfo;

    Scalefactors m_scalefactors[2] = {};
    uint8_t m_intensityIllegalLong[22] = {};  // lower sampling frequencies: the marker per band
    uint8_t m_intensityIllegalShort[13] = {};
    int32_t m_values[576] = {};
    alignas(16) float m_spectrum[2][576] = {};
    uint32_t m_nonZeroEnd[2] = {};

    alignas(16) float m_overlap[2][32][18] = {};
    alignas(16) float m_subbandSamples[18][32] = {};
    alignas(16) float m_synthesis[2][16][64] = {};
    uint32_t m_synthesisSlot[2] = {};
};
