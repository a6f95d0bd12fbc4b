#pragma once
// Status words of the MP3 decoder. The top two bits give the class: 00 success, 01 information
// with PCM delivered, 10 stream state, 11 error.

#include <cstdint>

inline constexpr uint32_t kMp3Ok = 0x00000000;               // a frame is ready, or was decoded
inline constexpr uint32_t kMp3CrcError = 0x41010001;         // damaged frame: decoded from an empty spectrum, reservoir emptied
inline constexpr uint32_t kMp3NoMainData = 0x41010002;       // the reservoir lacked the frame's main data: empty spectrum
inline constexpr uint32_t kMp3SyncSearch = 0x81010001;       // not synchronised; more data needed
inline constexpr uint32_t kMp3SyncLost = 0x81010002;         // the next header does not match the stream
inline constexpr uint32_t kMp3NeedData = 0x81010003;         // synchronised; the next frame is not complete yet
inline constexpr uint32_t kMp3EndOfStream = 0x81010004;      // end of input reached; final until a restart
inline constexpr uint32_t kMp3InvalidParameter = 0xC0000001; // no place for the handle, or a call without a valid handle
inline constexpr uint32_t kMp3OutOfMemory = 0xC0000002;      // making the handle failed
inline constexpr uint32_t kMp3WrongLayer = 0xC1010002;       // the frame is not Layer III
inline constexpr uint32_t kMp3BufferTooSmall = 0xC1010003;   // the frame's PCM does not fit the destination

// True for the statuses after which the destination holds a frame of PCM.
inline constexpr bool Mp3StatusDeliversPcm(uint32_t status)
{
    return status == kMp3Ok || status == kMp3CrcError || status == kMp3NoMainData;
}
