/*
 * Wraps an MP3 decoder in a C-style handle API. Each handle owns an instance that pairs a
 * ring-buffered MPEG input stream with the Layer III decoder that reads from it. Every entry point
 * checks the handle's tag through InstanceOf and ignores or rejects handles that do not match. A
 * caller creates a handle, feeds bytes, optionally syncs, calls Mp3DecodeFrame until it reports
 * that more data is needed, and finally destroys the handle.
 */
#include "media/Mp3Decoder.h"

#include "Mp3Huffman.h"
#include "MpegBitStream.h"
#include "rtmp/Exception.h"

#include <new>

struct Mp3DecoderInstance {
    CMpegBitStream input{kMp3InputRingBytes};
    // layer3 is built from `input`, so `input` must stay declared first to be constructed before
    // it.
    CMp3Huffman layer3{input};
};

namespace {

Mp3DecoderInstance* InstanceOf(const Mp3DecoderHandle* handle)
{
    // A null handle or a tag mismatch yields null, and each caller treats that as an invalid
    // handle.
    if (handle == nullptr || handle->tag != kMp3HandleTag) {
        return nullptr;
    }
    return handle->instance;
}

} // namespace

uint32_t Mp3DecoderCreate(Mp3DecoderHandle** handle)
{
    if (handle == nullptr) {
        return kMp3InvalidParameter;
    }
    *handle = nullptr;
    // A failed allocation is reported by throwing, not by a status code.
    auto* created = new (std::nothrow) Mp3DecoderHandle;
    if (created == nullptr) {
        NsCommon::throwOutOfMemory();
    }
    // The nothrow form covers only allocation, so an exception thrown while constructing the
    // members is caught here to free the handle and then rethrown.
    try {
        created->instance = new (std::nothrow) Mp3DecoderInstance;
    } catch (...) {
        delete created;
        throw;
    }
    if (created->instance == nullptr) {
        delete created;
        NsCommon::throwOutOfMemory();
    }
    // The tag has to be set before Restart, because InstanceOf would otherwise reject the handle
    // and Restart would do nothing.
    created->tag = kMp3HandleTag;
    Mp3DecoderRestart(created);
    *handle = created;
    return kMp3Ok;
}

void Mp3DecoderDestroy(Mp3DecoderHandle* handle)
{
    if (InstanceOf(handle) == nullptr) {
        return;
    }
    delete handle->instance;
    handle->instance = nullptr;
    // Clearing the tag before the delete means a stale copy of the struct no longer carries a
    // valid tag.
    handle->tag = 0;
    delete handle;
}

void Mp3DecoderRestart(Mp3DecoderHandle* handle)
{
    // Restart drops the buffered input and the bit reservoir as well as the filters, while Reset
    // below clears only the filters.
    if (Mp3DecoderInstance* instance = InstanceOf(handle)) {
        instance->input.Reset();
        instance->layer3.ResetReservoir();
        instance->layer3.ResetFilters();
    }
}

void Mp3DecoderReset(Mp3DecoderHandle* handle)
{
    if (Mp3DecoderInstance* instance = InstanceOf(handle)) {
        instance->layer3.ResetFilters();
    }
}

void Mp3DecoderResetReservoir(Mp3DecoderHandle* handle)
{
    if (Mp3DecoderInstance* instance = InstanceOf(handle)) {
        instance->layer3.ResetReservoir();
    }
}

uint32_t Mp3DecoderFeed(Mp3DecoderHandle* handle, const uint8_t* bytes, uint32_t count)
{
    Mp3DecoderInstance* instance = InstanceOf(handle);
    if (instance == nullptr || bytes == nullptr) {
        return 0;
    }
    // Returns the byte count that the input's Write reports.
    return instance->input.Write(bytes, count);
}

void Mp3DecoderSetEndOfInput(Mp3DecoderHandle* handle)
{
    if (Mp3DecoderInstance* instance = InstanceOf(handle)) {
        instance->input.SetEndOfInput();
    }
}

uint32_t Mp3DecoderSync(Mp3DecoderHandle* handle)
{
    Mp3DecoderInstance* instance = InstanceOf(handle);
    return instance == nullptr ? kMp3InvalidParameter : instance->input.Sync();
}

uint32_t Mp3DecodeFrame(Mp3DecoderHandle* handle, int16_t* pcm, uint32_t capacityBytes, uint32_t* pcmBytes)
{
    Mp3DecoderInstance* instance = InstanceOf(handle);
    if (instance == nullptr || pcm == nullptr || pcmBytes == nullptr) {
        return kMp3InvalidParameter;
    }
    if (!instance->input.FrameReady()) {
        // When no frame is ready, the result is NeedData while the input status is still OK, and
        // otherwise the input's own status.
        return instance->input.Status() == kMp3Ok ? kMp3NeedData : instance->input.Status();
    }
    // The frame is consumed before it is decoded, so a failed decode does not leave the same frame
    // to be tried again.
    instance->input.ConsumeFrame();
    uint32_t bytes = 0;
    const uint32_t status = instance->layer3.DecodeFrame(pcm, capacityBytes, bytes);
    // *pcmBytes is written only for statuses that deliver PCM; for any other status it keeps its
    // earlier value.
    if (Mp3StatusDeliversPcm(status)) {
        *pcmBytes = bytes;
    }
    return status;
}

uint32_t Mp3DecoderSampleRate(const Mp3DecoderHandle* handle)
{
    const Mp3DecoderInstance* instance = InstanceOf(handle);
    // An invalid handle gives 0; otherwise the value comes from the header the input stream holds.
    return instance == nullptr ? 0 : instance->input.Header().sampleRate;
}

uint32_t Mp3DecoderChannels(const Mp3DecoderHandle* handle)
{
    const Mp3DecoderInstance* instance = InstanceOf(handle);
    return instance == nullptr ? 0 : instance->input.Header().channels;
}
