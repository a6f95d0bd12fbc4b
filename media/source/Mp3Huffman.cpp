/*
 * Decodes one Layer III frame into interleaved 16-bit PCM. DecodeFrame reads the header and side
 * information, appends the frame's main data to the bit reservoir, and points the reservoir back
 * by mainDataBegin bytes. Then, for each granule, it decodes each channel (scale factors, Huffman
 * data, requantisation), applies joint stereo, and runs the hybrid filter and synthesis. The
 * overlap and synthesis memories carry over from frame to frame, so a granule without usable main
 * data still outputs the previous granule's tails. A CRC error or a damaged granule empties the
 * reservoir.
 */
#include "Mp3Huffman.h"

#include "media/Mp3Status.h"

#include <algorithm>
#include <cstring>

namespace {

// Bounds the stack copy of main data; a frame whose main data is longer is copied only up to this
// size and then counts as missing main data.
constexpr uint32_t kMaxFrameBytes = 2048; // above any Layer III frame (at most 1441 bytes)

} // namespace

// The returned tables are not kept here; later code fetches them again through the same getters.
CMp3Huffman::CMp3Huffman(CMpegBitStream& input) : m_input(input), m_reservoir(kReservoirBytes)
{
    GetMp3Tables();
    GetHuffmanDecoders();
}

// Leaves the reservoir alone (ResetReservoir does that), so the next granule starts from silent
// overlap and synthesis history instead of the old stream's tails.
void CMp3Huffman::ResetFilters()
{
    std::memset(m_overlap, 0, sizeof(m_overlap));
    std::memset(m_synthesis, 0, sizeof(m_synthesis));
    std::memset(m_subbandSamples, 0, sizeof(m_subbandSamples));
    std::memset(m_spectrum, 0, sizeof(m_spectrum));
    std::memset(m_scalefactors, 0, sizeof(m_scalefactors));
    std::memset(m_values, 0, sizeof(m_values));
    m_nonZeroEnd[0] = m_nonZeroEnd[1] = 0;
    m_synthesisSlot[0] = m_synthesisSlot[1] = 0;
}

uint32_t CMp3Huffman::DecodeFrame(int16_t* pcm, uint32_t capacityBytes, uint32_t& pcmBytes)
{
    pcmBytes = 0;
    m_header = m_input.Header();
    if (m_header.layer != 3) {
        return kMp3WrongLayer;
    }
    const uint32_t channels = m_header.channels;
    // Samples times channels times two bytes, valid for 1 or 2 channels: an MPEG-1 stereo frame
    // gives 1152 << 2 = 4608 bytes.
    const uint32_t frameBytesOut = m_header.samplesPerFrame << channels;
    if (frameBytesOut > capacityBytes) {
        return kMp3BufferTooSmall;
    }
    m_bands = &kScalefactorBands[m_header.versionIndex][m_header.samplingIndex];

    const uint64_t frameStart = m_input.ReadPosition();
    // Even when this fails, the read position ends behind the side information, so the main data
    // copy below still starts at the right byte.
    const bool sideInfoValid = ReadMp3SideInfo(m_input, m_header, frameStart, m_sideInfo);

    // Move this frame's main data into the reservoir.
    const uint32_t headerAndSideInfo = m_header.HeaderBits() / 8 + Mp3SideInfoBytes(m_header);
    const uint32_t frameBytes = m_header.frameBits / 8;
    // Clamped to zero for a frame no bigger than its header and side information; e.g. 417 frame
    // bytes with 36 bytes of header and side information leave 381.
    const uint32_t mainBytes = frameBytes > headerAndSideInfo ? frameBytes - headerAndSideInfo : 0;
    const uint32_t present = static_cast<uint32_t>(std::min<uint64_t>(mainBytes, m_input.AvailableBits() / 8));
    uint8_t mainData[kMaxFrameBytes];
    const uint32_t copied = std::min(present, kMaxFrameBytes);
    for (uint32_t i = 0; i < copied; ++i) {
        mainData[i] = static_cast<uint8_t>(m_input.ReadBits(8));
    }
    // heldBefore caps at the reservoir size because older bytes are dropped; mainDataBegin can
    // only reach back into bytes still held, while writtenBefore is the absolute count used to
    // locate them.
    const uint64_t heldBefore = std::min<uint64_t>(m_reservoir.WrittenBytes(), kReservoirBytes);
    const uint64_t writtenBefore = m_reservoir.WrittenBytes();
    m_reservoir.WriteDroppingOldest(mainData, copied);

    uint32_t status = kMp3Ok;
    bool haveMainData = true;
    if (!sideInfoValid) {
        status = kMp3CrcError;
        haveMainData = false;
    } else if (copied < mainBytes || heldBefore < m_sideInfo.mainDataBegin) {
        status = kMp3NoMainData;
        haveMainData = false;
    } else {
        // Bit position of this frame's main data start minus mainDataBegin bytes: 5000 bytes
        // written and mainDataBegin 300 give bit 37600.
        m_reservoir.SetReadPosition((writtenBefore - m_sideInfo.mainDataBegin) * 8);
    }

    // A granule that fails inside (an undefined table, part 2/3 beyond the main data, an
    // intensity position out of range) makes the frame a damaged one: from there on its spectra
    // are empty, so only the tails of the previous granules sound.
    const uint32_t granules = m_header.IsMpeg1() ? 2 : 1;
    const bool jointStereo = channels == 2 && m_header.mode == 1 && m_header.modeExtension != 0;
    bool damaged = false;
    for (uint32_t gr = 0; gr < granules; ++gr) {
        // Once a channel fails, damaged stays true, so the remaining channels and granules of this
        // frame skip decoding.
        for (uint32_t ch = 0; ch < channels && haveMainData && !damaged; ++ch) {
            damaged = !DecodeChannel(gr, ch);
        }
        if (haveMainData && !damaged && jointStereo) {
            damaged = !ProcessStereo(gr);
        }
        if (!haveMainData || damaged) {
            std::memset(m_spectrum, 0, sizeof(m_spectrum));
            m_nonZeroEnd[0] = m_nonZeroEnd[1] = 0;
        }
        // Filtering and synthesis run even for a silent granule, so the overlap and synthesis
        // histories keep advancing; granule gr writes 576 samples per channel, interleaved with
        // stride channels.
        for (uint32_t ch = 0; ch < channels; ++ch) {
            HybridFilter(gr, ch);
            Synthesize(ch, pcm + gr * 576 * channels + ch, channels);
        }
    }

    // Jumps to the frame end whatever the main data reading consumed.
    m_input.SetReadPosition(frameStart + m_header.frameBits);
    pcmBytes = frameBytesOut;
    if (damaged) {
        status = kMp3CrcError;
    }
    // Dropping the reservoir keeps later frames from reading back into this frame's data; they
    // report kMp3NoMainData until their mainDataBegin fits in the refilled reservoir.
    if (status == kMp3CrcError) {
        m_reservoir.Reset();
    }
    return status;
}

// Reservoir positions are in bits; part 2/3 runs from the current position for part23Length bits,
// scale factors first, then Huffman data up to end.
bool CMp3Huffman::DecodeChannel(uint32_t gr, uint32_t ch)
{
    const Mp3GranuleInfo& info = m_sideInfo.granules[gr][ch];
    const uint64_t start = m_reservoir.ReadPosition();
    const uint64_t end = start + info.part23Length;
    if (end > m_reservoir.WrittenBytes() * 8) {
        return false; // part 2/3 reaches past the main data of this frame
    }
    const uint32_t part2Bits = ReadScalefactors(gr, ch);
    if (part2Bits > info.part23Length) {
        return false;
    }

    uint32_t regionEnds[3];
    const uint32_t bigEnd = info.bigValues * 2;
    if (info.windowSwitching) {
        // Short blocks that are not mixed end region 0 after three short bands of three windows
        // each; the others after eight long bands; region 1 then runs to the end of the big
        // values.
        regionEnds[0] = (info.blockType == 2 && !info.mixedBlock) ? 3u * m_bands->shortEdges[3] : m_bands->longEdges[8];
        regionEnds[1] = 576;
    } else {
        regionEnds[0] = m_bands->longEdges[info.region0Count + 1];
        regionEnds[1] = m_bands->longEdges[info.region0Count + info.region1Count + 2];
    }
    regionEnds[0] = std::min(regionEnds[0], bigEnd);
    regionEnds[1] = std::min(std::max(regionEnds[1], regionEnds[0]), bigEnd);
    regionEnds[2] = bigEnd;
    // Fills m_values and m_nonZeroEnd[ch]; a false return marks the granule damaged.
    if (!DecodeSpectrum(m_reservoir, info, regionEnds, end, m_values, m_nonZeroEnd[ch])) {
        return false;
    }
    // Turns m_values into m_spectrum using the scale factors read above.
    Requantize(gr, ch);
    return true;
}
