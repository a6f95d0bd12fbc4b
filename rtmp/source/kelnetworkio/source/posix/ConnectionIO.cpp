#include "ConnectionIO.h"

#include "SocketCalls.h"

#include "rtmp/Exception.h"

#include <cstdlib>

namespace {

const StreamConnection::Texts kTexts{"[ConnectionIO]: ", "[Connection in/out]: ", "", "connectionio"};

} // namespace

ConnectionIO::ConnectionIO()
    : StreamConnection(kTexts),
      m_batch(kDefaultOutputSize,
              [this](const iovec* segments, size_t count) { return NsNetworkIO::sendAll(socket(), segments, count); })
{
}

std::shared_ptr<IByteBuffer> ConnectionIO::receive(int socket)
{
    constexpr unsigned kBlockSize = 4096;
    char* block = static_cast<char*>(MemoryManager::New(kBlockSize));
    const ssize_t received = NsNetworkIO::receiveSome(socket, block, kBlockSize);
    if (received <= 0) {
        std::free(block);
        return nullptr;
    }
    return IByteBuffer::Create(static_cast<unsigned>(received), block);
}
