#pragma once
// RTMPT session ids: 12 bytes written as 16 characters that can stand in a request path.

#include <array>
#include <cstdint>
#include <string>

namespace NsKelTunneling {

using SessionIdBytes = std::array<uint8_t, 12>;

// Each group of three bytes becomes four characters: first the top two bits of the three
// bytes together, then the low six bits of each. The alphabet is base64's with "-" last.
std::string EncodeSessionId(const SessionIdBytes& bytes);

// 12 bytes from the system's secure random source; Exception(35) when it fails.
SessionIdBytes randomSessionIdBytes();

} // namespace NsKelTunneling
