/*
 * Sends and receives single messages on Unix sequenced-packet sockets, carrying descriptors in
 * SCM_RIGHTS control data, and checks which kind of socket a descriptor is. ReceivePacket first
 * peeks at the next message's length to size its buffer, then takes the bytes and descriptors in
 * one recvmsg. SendPacket attaches at most one descriptor. Every send and receive is non-blocking.
 */
#include "PacketSocket.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Room for up to 8 descriptors per message; if more arrive, MSG_CTRUNC is set.
constexpr size_t kMaxDescriptors = 8;

int socketOption(int descriptor, int option)
{
    int value = -1;
    socklen_t length = sizeof value;
    if (::getsockopt(descriptor, SOL_SOCKET, option, &value, &length) != 0) {
        return -1;
    }
    return value;
}

bool isSocket(int descriptor)
{
    struct stat status {};
    return descriptor >= 0 && ::fstat(descriptor, &status) == 0 && S_ISSOCK(status.st_mode);
}

} // namespace

ReceiveStatus ReceivePacket(int socket, ReceivedPacket& packet)
{
    // MSG_PEEK with MSG_TRUNC returns the full length of the next message without taking it off
    // the socket.
    const ssize_t waiting = ::recv(socket, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    if (waiting < 0) {
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? ReceiveStatus::kNothing
                                                                           : ReceiveStatus::kClosed;
    }
    if (waiting == 0) {
        // A length of 0 is treated as a closed peer.
        return ReceiveStatus::kClosed;
    }
    // Example: a 100 000-byte message gets a 65 536-byte buffer; the rest is cut off and truncated
    // is set.
    const auto capacity = static_cast<uint32_t>(std::min<size_t>(static_cast<size_t>(waiting), kMaxPacketSize));
    packet.bytes = CRandomAccessStream(capacity);
    packet.descriptors.clear();

    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDescriptors)] = {};
    iovec data{packet.bytes.GetData(), capacity};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // MSG_CMSG_CLOEXEC gives received descriptors the close-on-exec flag, so they are not
    // inherited by programs started with exec.
    const ssize_t received = ::recvmsg(socket, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (received < 0) {
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? ReceiveStatus::kNothing
                                                                           : ReceiveStatus::kClosed;
    }
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
            // Each SCM_RIGHTS block holds as many ints as fit in its length beyond the header.
            const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int descriptor = -1;
                // memcpy avoids reading an int through a cast pointer into the char buffer.
                std::memcpy(&descriptor, CMSG_DATA(header) + i * sizeof(int), sizeof descriptor);
                packet.descriptors.emplace_back(descriptor);
            }
        }
    }
    packet.bytes.Reserve(static_cast<uint32_t>(received), false);
    packet.truncated = (message.msg_flags & MSG_TRUNC) != 0;
    // The kernel cuts the descriptors off (and closes them) when the receiver has no free
    // descriptor number left, or when more came than the control buffer holds.
    packet.descriptorsLost = (message.msg_flags & MSG_CTRUNC) != 0;
    return ReceiveStatus::kMessage;
}

bool SendPacket(int socket, const CRandomAccessStream& bytes, int descriptor)
{
    iovec data{bytes.GetData(), bytes.GetSize()};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    // Room for exactly one int; the buffer is attached only when a descriptor is sent.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (descriptor >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &descriptor, sizeof descriptor);
    }
    ssize_t sent = -1;
    do {
        sent = ::sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT); // a full pipe fails the send
    } while (sent < 0 && errno == EINTR);
    // Only a send of every byte counts as success.
    return sent == static_cast<ssize_t>(bytes.GetSize());
}

bool IsCommandPipeSocket(int descriptor)
{
    // The domain and type are checked first, so SO_PEERCRED is asked only of Unix sockets.
    if (!isSocket(descriptor) || socketOption(descriptor, SO_DOMAIN) != AF_UNIX ||
        socketOption(descriptor, SO_TYPE) != SOCK_SEQPACKET) {
        return false;
    }
    ucred peer{};
    socklen_t length = sizeof peer;
    // The peer's user id must equal this process's effective user id.
    return ::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == ::geteuid();
}

bool IsConnectedStreamSocket(int descriptor)
{
    if (!isSocket(descriptor) || socketOption(descriptor, SO_TYPE) != SOCK_STREAM) {
        return false;
    }
    const int domain = socketOption(descriptor, SO_DOMAIN);
    if (domain != AF_INET && domain != AF_INET6) {
        return false;
    }
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    // getpeername fails on a socket that has no peer, which rejects listening and unconnected
    // sockets.
    return ::getpeername(descriptor, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}
