#pragma once
// The MP3 (MPEG-1, 2 and 2.5 Layer III) decoder behind a C-style handle. Feed bytes, call
// Mp3DecoderSync until it answers kMp3Ok, then Mp3DecodeFrame, which moves past the frame.
// Every call checks its handle (not null, tag kMp3HandleTag, an instance) and does nothing
// otherwise. One handle is used by one thread at a time; the decoding tables are shared and
// constant.

#include "media/Mp3Status.h"

#include <cstdint>

struct Mp3DecoderInstance;

inline constexpr uint32_t kMp3HandleTag = 0x00726973;
inline constexpr uint32_t kMp3InputRingBytes = 8192;
inline constexpr uint32_t kMp3MaxFramePcmBytes = 10240;

struct Mp3DecoderHandle {
    uint32_t tag = 0;
    Mp3DecoderInstance* instance = nullptr;
};

// Makes a decoder (empty input ring, empty reservoir, cleared filters) into *handle: kMp3Ok, or
// kMp3InvalidParameter when `handle` is null. Allocation failure throws the out-of-memory error.
uint32_t Mp3DecoderCreate(Mp3DecoderHandle** handle);

// Frees the decoder and the handle.
void Mp3DecoderDestroy(Mp3DecoderHandle* handle);

// Back to the state after creation: input ring and reservoir emptied, search restarted, filters
// cleared, end-of-input mark cleared.
void Mp3DecoderRestart(Mp3DecoderHandle* handle);

// Clears the filter memories (overlap-add and synthesis) and the working buffers.
void Mp3DecoderReset(Mp3DecoderHandle* handle);

// Empties the bit reservoir (main data of earlier frames).
void Mp3DecoderResetReservoir(Mp3DecoderHandle* handle);

// Copies as many of `count` bytes as the input ring has room for; answers how many.
uint32_t Mp3DecoderFeed(Mp3DecoderHandle* handle, const uint8_t* bytes, uint32_t count);

// Marks the end of the input: a search or a wait for data then ends in kMp3EndOfStream.
void Mp3DecoderSetEndOfInput(Mp3DecoderHandle* handle);

// Finds or checks the next frame: kMp3Ok when a frame is ready, else kMp3SyncSearch,
// kMp3NeedData, kMp3SyncLost or kMp3EndOfStream.
uint32_t Mp3DecoderSync(Mp3DecoderHandle* handle);

// Decodes the ready frame into `pcm` (16-bit native-order samples, channels interleaved) and
// stores the byte count in *pcmBytes when the status delivers PCM (Mp3StatusDeliversPcm).
uint32_t Mp3DecodeFrame(Mp3DecoderHandle* handle, int16_t* pcm, uint32_t capacityBytes, uint32_t* pcmBytes);

// The sample rate (Hz) and channel count of the last frame found; 0 before the first.
uint32_t Mp3DecoderSampleRate(const Mp3DecoderHandle* handle);
uint32_t Mp3DecoderChannels(const Mp3DecoderHandle* handle);
