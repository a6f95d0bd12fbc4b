#pragma once
// The one millisecond tick that both programs share (load reports, ages, idle times): the
// monotonic clock since system start, never set back.

#include <cstdint>

uint64_t GetTickCount64();
