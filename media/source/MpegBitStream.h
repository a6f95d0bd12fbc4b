#pragma once
// The input ring of one decoder and its frame synchronisation.
//
//   SyncSearch --(a header whose successor matches)--> Ok
//   Ok --(frame complete)--> Ok     Ok --(frame incomplete)--> NeedData --(complete)--> Ok
//   Ok --(next header does not match the stream)--> SyncLost --> a new search
//   SyncSearch / NeedData with the end-of-input mark set --> EndOfStream (final until Reset)
//
// The first frame, and the first after a loss, is accepted only when the following header is in
// the ring and matches; once synchronised a frame is ready as soon as it is complete. Bit rate,
// padding, protection and mode may change from frame to frame.

#include "BitStream.h"
#include "MpegHeader.h"
#include "media/Mp3Status.h"

class CMpegBitStream : public CBitStream {
public:
    explicit CMpegBitStream(uint32_t requestedBytes) : CBitStream(requestedBytes) {}

    // Empties the ring and starts a new search.
    void Reset() override;

    // Finds or checks the next frame. On kMp3Ok the read position is at the frame's header and
    // Header() describes it.
    uint32_t Sync();

    const CMpegHeader& Header() const { return m_header; }

    // True between a Sync that answered kMp3Ok and the decoding of that frame.
    bool FrameReady() const { return m_status == kMp3Ok && m_readyAt == ReadPosition(); }
    void ConsumeFrame() { m_readyAt = kNotReady; }
    uint32_t Status() const { return m_status; }

private:
    uint32_t SearchSync();
    uint32_t CheckNext();

    CMpegHeader m_header;
    uint32_t m_fingerprint = 0;
    uint32_t m_status = kMp3SyncSearch;
    static constexpr uint64_t kNotReady = ~uint64_t{0};
    uint64_t m_readyAt = kNotReady;
};
