/*
 * Finds MPEG audio frame headers in a bit stream and stays locked to them. Sync drives a status
 * machine: while searching, SearchSync scans bit by bit for a header whose successor one frame
 * later matches it in the bits of kMpegFingerprintMask; once locked, CheckNext checks the header
 * at the read position. Both leave the read position on the accepted header, and Sync records it
 * in m_readyAt. Reset returns to searching.
 */
#include "MpegBitStream.h"

void CMpegBitStream::Reset()
{
    CBitStream::Reset();
    m_header = CMpegHeader();
    m_fingerprint = 0;
    m_status = kMp3SyncSearch;
    m_readyAt = kNotReady;
}

uint32_t CMpegBitStream::Sync()
{
    if (m_status == kMp3EndOfStream) {
        return m_status;
    }
    // Fewer than 32 bits cannot hold a header: a locked stream waits with kMp3NeedData, any other
    // goes back to searching.
    if (AvailableBits() <= 31) {
        m_status = (m_status == kMp3Ok || m_status == kMp3NeedData) ? kMp3NeedData : kMp3SyncSearch;
    } else if (m_status == kMp3Ok || m_status == kMp3NeedData) {
        m_status = CheckNext();
    } else {
        m_status = SearchSync();
    }
    // At the end of input a search or a wait cannot finish, so the status becomes kMp3EndOfStream,
    // which the check at the top keeps until Reset.
    if (EndOfInput() && (m_status == kMp3SyncSearch || m_status == kMp3NeedData)) {
        m_status = kMp3EndOfStream;
    }
    m_readyAt = m_status == kMp3Ok ? ReadPosition() : kNotReady;
    return m_status;
}

uint32_t CMpegBitStream::SearchSync()
{
    while (AvailableBits() >= 32) {
        const uint64_t start = ReadPosition();
        // Eleven set bits first: most positions fail here without a full parse.
        if (PeekBits(11) == 0x7FF) {
            const uint32_t candidate = PeekBits(32);
            CMpegHeader header;
            if (header.Parse(candidate)) {
                // Needs the whole frame plus the next 32-bit header; otherwise it returns with the
                // read position still on the candidate, so a later call rescans from there.
                if (AvailableBits() - 32 < header.frameBits) {
                    return kMp3SyncSearch; // wait for the rest of the frame and the next header
                }
                SkipBits(header.frameBits);
                const uint32_t next = PeekBits(32);
                SetReadPosition(start);
                if (((candidate ^ next) & kMpegFingerprintMask) == 0) {
                    m_fingerprint = candidate & kMpegFingerprintMask;
                    m_header = header;
                    return kMp3Ok;
                }
            }
        }
        SetReadPosition(start + 1); // the search is bitwise; the bits passed are dropped
    }
    return kMp3SyncSearch;
}

uint32_t CMpegBitStream::CheckNext()
{
    const uint64_t start = ReadPosition();
    const uint32_t word = PeekBits(32);
    CMpegHeader header;
    if (!header.Parse(word) || (word & kMpegFingerprintMask) != m_fingerprint) {
        return kMp3SyncLost;
    }
    m_header = header;
    const uint64_t afterHeader = AvailableBits() - 32;
    if (afterHeader < header.frameBits) {
        // With fewer bits than the frame itself the result is kMp3NeedData; with the frame
        // complete but not the next header it is kMp3Ok without the second check. Example,
        // frameBits 3344: 3350 bits available give afterHeader 3318, not below 3312, so kMp3Ok;
        // 3300 give 3268, so kMp3NeedData.
        return afterHeader < header.frameBits - 32 ? kMp3NeedData : kMp3Ok;
    }
    SkipBits(header.frameBits);
    const uint32_t next = PeekBits(32);
    SetReadPosition(start);
    return (next & kMpegFingerprintMask) == m_fingerprint ? kMp3Ok : kMp3SyncLost;
}
