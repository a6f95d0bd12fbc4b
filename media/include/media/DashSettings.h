#pragma once
// Process-wide sizes of the DASH segments, set once at start-up from config.ini and read by
// the packagers for every sample.

#include <cstdint>

// Key-frame groups per video segment (default 1).
uint32_t GetDashFragmentSize();
void SetDashFragmentSize(uint32_t groups);

// Samples per audio segment (default 20).
uint32_t GetAudioSampleBufferCount();
void SetAudioSampleBufferCount(uint32_t samples);
