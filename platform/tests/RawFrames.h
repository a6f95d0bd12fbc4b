/*
 * Builds raw command-pipe frames by hand, sends them with optional descriptors, and reads back the
 * command of the next message. frameBytes writes the command and length fields as big-endian
 * 32-bit values ahead of the payload. sendRaw passes frame and descriptors in a single sendmsg
 * call. receiveCommand waits for data and decodes the first four bytes.
 */
#pragma once
// Plays one end of a command pipe by hand: raw frames with any descriptors attached.

#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace NsTest {

inline std::string frameBytes(uint32_t command, uint32_t lengthField, const std::string& payload)
{
    std::string frame;
    // The length field is written as given, not computed from the payload, so a test can send a
    // mismatched length.
    for (uint32_t value : {command, lengthField}) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            frame.push_back(static_cast<char>((value >> shift) & 0xFF));
        }
    }
    return frame + payload;
}

inline bool sendRaw(int socket, const std::string& bytes, const std::vector<int>& descriptors = {})
{
    iovec data{const_cast<char*>(bytes.data()), bytes.size()};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    // Sized for every descriptor, but attached only when there are some, so a plain send carries
    // no ancillary data.
    std::vector<char> control(CMSG_SPACE(sizeof(int) * descriptors.size()));
    if (!descriptors.empty()) {
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
        std::memcpy(CMSG_DATA(header), descriptors.data(), sizeof(int) * descriptors.size());
    }
    // MSG_NOSIGNAL turns a closed peer into a failed call instead of SIGPIPE. The result is true
    // only when all bytes went out in this one call.
    return ::sendmsg(socket, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// The command of the next message within `milliseconds`.
inline std::optional<uint32_t> receiveCommand(int socket, int milliseconds)
{
    pollfd descriptor{socket, POLLIN, 0};
    if (::poll(&descriptor, 1, milliseconds) != 1) {
        return std::nullopt;
    }
    unsigned char bytes[256];
    // Takes at most 256 bytes of whatever is queued; fewer than 4 cannot hold a command.
    const ssize_t received = ::recv(socket, bytes, sizeof bytes, 0);
    if (received < 4) {
        return std::nullopt;
    }
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
}

} // namespace NsTest
