// The handle API around the block functions: creation, checks and 16-bit conversion.

#include "media/NellyCodec.h"
#include "media/SampleClamp.h"

#include <new>

namespace {

// Sets *handle to null before allocating, so any failure leaves it null. The handle and its state
// are created together or not at all.
int32_t CreateHandle(NellyHandle** handle, int32_t kind)
{
    if (handle == nullptr) {
        return kNellyNullArgument;
    }
    *handle = nullptr;
    auto* made = new (std::nothrow) NellyHandle;
    // Value-initialised, so the transform state starts at zero, which the first block treats as
    // silent history.
    float* state = new (std::nothrow) float[kNellyStateSize]();
    if (made == nullptr || state == nullptr) {
        // Deleting null does nothing, so freeing both covers whichever allocation failed.
        delete made;
        delete[] state;
        return kNellyOutOfMemory;
    }
    made->magic = kNellyMagic;
    made->kind = kind;
    made->state = state;
    *handle = made;
    return kNellyOk;
}

int32_t DestroyHandle(NellyHandle** handle, int32_t kind)
{
    if (handle == nullptr || *handle == nullptr) {
        return kNellyNullArgument;
    }
    NellyHandle* held = *handle;
    if (held->magic != kNellyMagic) {
        return kNellyBadMagic;
    }
    // A decoder handle cannot be destroyed through the encoder call, or the reverse; it stays
    // allocated and the error is returned.
    if (held->kind != kind) {
        return kNellyWrongKind;
    }
    held->magic = 0;
    held->kind = 0;
    delete[] held->state;
    delete held;
    *handle = nullptr;
    return kNellyOk;
}

// Checks run in order, handle first, so only the first problem found is reported. The caller
// chooses the code for a wrong kind: kNellyNotDecoder for decoding, kNellyWrongKind for encoding.
int32_t CheckCall(const NellyParams* params, const NellyHandle* handle, int32_t kind, int32_t wrongKind)
{
    if (handle == nullptr) {
        return kNellyNullArgument;
    }
    if (handle->magic != kNellyMagic) {
        return kNellyBadMagic;
    }
    if (handle->kind != kind) {
        return wrongKind;
    }
    if (params == nullptr) {
        return kNellyNullArgument;
    }
    if (params->block == nullptr) {
        return kNellyNullBlock;
    }
    if (params->pcm == nullptr) {
        return kNellyNullPcm;
    }
    // Read and write positions are both checked whatever the direction: bytes must lie inside the
    // block and bits in 0 to 7.
    if (params->readByte >= params->blockLength) {
        return kNellyBadReadByte;
    }
    if (params->writeByte >= params->blockLength) {
        return kNellyBadWriteByte;
    }
    if (params->readBit > 7) {
        return kNellyBadReadBit;
    }
    if (params->writeBit > 7) {
        return kNellyBadWriteBit;
    }
    return kNellyOk;
}

} // namespace

int16_t NellySampleFromFloat(float value)
{
    return SaturatingTruncate<int16_t>(value);
}

int32_t NellyDecoderCreate(NellyHandle** handle)
{
    return CreateHandle(handle, kNellyDecoderKind);
}

int32_t NellyEncoderCreate(NellyHandle** handle)
{
    return CreateHandle(handle, kNellyEncoderKind);
}

int32_t NellyDecoderDestroy(NellyHandle** handle)
{
    return DestroyHandle(handle, kNellyDecoderKind);
}

int32_t NellyEncoderDestroy(NellyHandle** handle)
{
    return DestroyHandle(handle, kNellyEncoderKind);
}

int32_t NellyDecode(NellyParams* params, NellyHandle* handle)
{
    const int32_t status = CheckCall(params, handle, kNellyDecoderKind, kNellyNotDecoder);
    if (status != kNellyOk) {
        return status;
    }
    float samples[kNellySamplesPerBlock];
    // The cursor fields in params are updated through references, so successive calls on one
    // buffer continue where the last stopped.
    NellyDecodeBlock(handle->state, samples, params->block, params->readByte, params->readBit, params->blockLength);
    for (int i = 0; i < kNellySamplesPerBlock; ++i) {
        params->pcm[i] = NellySampleFromFloat(samples[i]);
    }
    params->pcmCount = kNellySamplesPerBlock;
    return kNellyOk;
}

int32_t NellyEncode(NellyParams* params, NellyHandle* handle)
{
    const int32_t status = CheckCall(params, handle, kNellyEncoderKind, kNellyWrongKind);
    if (status != kNellyOk) {
        return status;
    }
    float samples[kNellySamplesPerBlock];
    for (int i = 0; i < kNellySamplesPerBlock; ++i) {
        // Converted without scaling, so the encoder works on 16-bit magnitudes, as the decoder's
        // output does.
        samples[i] = params->pcm[i];
    }
    NellyEncodeBlock(handle->state, samples, params->block, params->writeByte, params->writeBit, params->blockLength);
    return kNellyOk;
}
