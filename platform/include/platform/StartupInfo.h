#pragma once
// The start-up banner that both programs log.

#include <cstdint>
#include <string>

// Logs at info: "Calvane Version a.b.c.d", "OS Version <kernel release>" and
// "Total memory <GiB>GB" (each system line left out when the system does not tell).
void LogStartupInfo();

// Bytes as GiB with six significant digits: 16 GiB gives "16", 8.5 GiB "8.5".
std::string FormatGibibytes(uint64_t bytes);
