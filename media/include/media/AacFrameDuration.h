#pragma once
// How long one AAC access unit lasts, read from the stream's AudioSpecificConfig.

#include <cstdint>

// The duration in whole milliseconds (rounded) of one access unit: 1024 samples, or 960 when
// the config says so, at the config's sampling frequency. 0 when the config is too short or
// names no usable frequency.
uint32_t AacFrameDuration(const uint8_t* audioSpecificConfig, uint32_t length);
