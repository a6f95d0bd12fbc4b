#pragma once
// The Nellymoser Asao codec core: 256 PCM samples to one 64-byte block and back, with a small
// C-style handle API and the block functions the decompressor and compressor call directly.
//
// A block is 512 bits, packed least significant bit first: a 6-bit index of the band-0
// exponent, 22 five-bit exponent steps, then two halves of coefficient indexes (198 bits for
// the first half including its padding, the rest for the second), each half one 128-point MDCT.
// The bits of each coefficient follow from the 23 band exponents (NellyBitAllocation), so
// encoder and decoder must agree on them exactly.

#include <cstdint>

inline constexpr int kNellySamplesPerBlock = 256;
inline constexpr int kNellyBlockBytes = 64;
inline constexpr int kNellyCodedCoefficients = 124; // of 128 per half; the top 4 are never coded
inline constexpr int kNellyBands = 23;
inline constexpr int kNellyHalfBits = 198;
inline constexpr int kNellyStateSize = 128; // floats of overlap memory per handle

enum NellyStatus : int32_t {
    kNellyOk = 0,
    kNellyOutOfMemory = 6000,
    kNellyBadMagic = 6100,
    kNellyWrongKind = 6110,
    kNellyNotDecoder = 6115,
    kNellyNullPcm = 6125,
    kNellyNullBlock = 6130,
    kNellyBadReadBit = 6135,
    kNellyBadWriteBit = 6140,
    kNellyBadReadByte = 6145,
    kNellyBadWriteByte = 6150,
    kNellyNullArgument = 6170,
};

inline constexpr uint32_t kNellyMagic = 0xFACE;
inline constexpr int32_t kNellyEncoderKind = 10;
inline constexpr int32_t kNellyDecoderKind = 11;

// One direction of one stream. Consecutive blocks of a stream go through the same handle.
struct NellyHandle {
    uint32_t magic = 0;
    int32_t kind = 0;
    float* state = nullptr; // kNellyStateSize floats, zero at creation
};

struct NellyParams {
    int16_t* pcm = nullptr;    // 256 samples: written by decode, read by encode
    uint16_t pcmCount = 0;     // 256 after a successful decode
    uint8_t* block = nullptr;  // the coded block
    uint16_t blockLength = 0;  // bytes of `block`; bit positions wrap to byte 0 at this length
    uint16_t readByte = 0;
    uint8_t readBit = 0;
    uint16_t writeByte = 0;
    uint8_t writeBit = 0;
};

int32_t NellyDecoderCreate(NellyHandle** handle);
int32_t NellyEncoderCreate(NellyHandle** handle);
// Frees the handle and nulls the caller's pointer.
int32_t NellyDecoderDestroy(NellyHandle** handle);
int32_t NellyEncoderDestroy(NellyHandle** handle);

// Decodes one block from (readByte, readBit), which advance, into 256 clamped samples.
int32_t NellyDecode(NellyParams* params, NellyHandle* handle);
// Encodes 256 samples into the block from (writeByte, writeBit), which advance.
int32_t NellyEncode(NellyParams* params, NellyHandle* handle);

// The block functions; the caller has checked the arguments. `state` is a handle's state.
void NellyDecodeBlock(float* state, float* samples, const uint8_t* block, uint16_t& byte, uint8_t& bit,
                      uint16_t blockLength);
void NellyEncodeBlock(float* state, const float* samples, uint8_t* block, uint16_t& byte, uint8_t& bit,
                      uint16_t blockLength);

// Bits per coded coefficient (0-6) from the 124 coefficient exponents; returns the padding
// bits of a half (198 minus the bits allocated).
int32_t NellyBitAllocation(const float* exponents, int32_t* bits);

// 16-bit sample of a decoded value: clamped to the 16-bit range, truncated toward zero.
int16_t NellySampleFromFloat(float value);

// The millisecond tick that signs the noise of coefficients without bits. Tests install a
// fixed source so decoding is reproducible; nullptr restores the monotonic clock.
using NellyTickSource = uint32_t (*)();
void NellySetTickSource(NellyTickSource source);
