#pragma once
// MP3 audio (FLV sound format 2) through the system's own Layer III decoder. Each payload is
// appended to the decoder's input; every frame that is complete afterwards is decoded, so a call
// delivers the PCM of the frames that became complete during it (none for the first frame of a
// stream, which is accepted only once the next header is seen). Damaged frames decode to the
// decaying tails of the previous ones and the stream goes on; the end of input is never marked,
// since a live stream has no end.

#include "media/AudioDecoder.h"
#include "media/Mp3Decoder.h"
#include "platform/Buffer.h"

#include <memory>
#include <vector>

class CMp3Decompressor : public CAudioDecoderBase {
public:
    explicit CMp3Decompressor(const AudioTagHeader& header);
    ~CMp3Decompressor() override;
    CMp3Decompressor(const CMp3Decompressor&) = delete;
    CMp3Decompressor& operator=(const CMp3Decompressor&) = delete;

    // False only without a decoder (it could not be made, or failed for good); otherwise true,
    // with the PCM of the frames completed by this payload (possibly none) in `output`.
    bool Decode(const uint8_t* payload, uint32_t length, const std::shared_ptr<CRandomAccessStream>& output) override;

    // The rate and channels of the last decoded frame; false before the first.
    bool GetDecodedFormat(uint32_t& sampleRate, uint32_t& channels) const override;

    bool HasDecoder() const { return m_decoder != nullptr; }

private:
    struct DestroyDecoder {
        void operator()(Mp3DecoderHandle* handle) const { Mp3DecoderDestroy(handle); }
    };

    // Moves as much unread input into the decoder as its ring takes; answers the bytes moved.
    uint32_t FeedInput();
    // Decodes every ready frame into m_output; answers whether any frame was decoded.
    bool DecodeReadyFrames();

    std::unique_ptr<Mp3DecoderHandle, DestroyDecoder> m_decoder;
    CBuffer<unsigned char> m_input;
    CBuffer<unsigned char> m_output;
    std::vector<int16_t> m_frame;
    uint32_t m_sampleRate = 0;
    uint32_t m_channels = 0;
};
