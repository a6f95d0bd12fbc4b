/*
 * Turns 12 bytes into a 16-character session id using a 64-character alphabet, and draws those
 * bytes from getrandom.
 */
#include "SessionId.h"

#include "rtmp/Exception.h"
#include "rtmp/Logger.h"

#include <cerrno>
#include <sys/random.h>

namespace NsKelTunneling {

namespace {

constexpr const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-";

} // namespace

std::string EncodeSessionId(const SessionIdBytes& bytes)
{
    std::string id;
    id.reserve(16);
    for (size_t group = 0; group < 4; ++group) {
        const uint8_t x = bytes[3 * group];
        const uint8_t y = bytes[3 * group + 1];
        const uint8_t z = bytes[3 * group + 2];
        // The top two bits of x, y and z form one index from 0 to 63. For example, x=0xFF, y=0x00
        // and z=0x41 give 3*16+0*4+1=49.
        id += kAlphabet[(x >> 6) * 16 + (y >> 6) * 4 + (z >> 6)];
        id += kAlphabet[x & 63];
        id += kAlphabet[y & 63];
        id += kAlphabet[z & 63];
    }
    return id;
}

SessionIdBytes randomSessionIdBytes()
{
    SessionIdBytes bytes{};
    size_t filled = 0;
    while (filled < bytes.size()) {
        // getrandom may return fewer bytes than asked for, so the loop keeps filling from the
        // offset reached so far.
        const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                // A call interrupted by a signal is simply tried again.
                continue;
            }
            SDK_LOG(NsCommon::LogError, "[SessionManager]: No random bytes for a session id (errno %d)", errno);
            throw Exception(NsCommon::kErrorNoSession);
        }
        filled += static_cast<size_t>(got);
    }
    return bytes;
}

} // namespace NsKelTunneling
