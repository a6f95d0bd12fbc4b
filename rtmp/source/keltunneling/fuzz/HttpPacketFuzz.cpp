// Feeds arbitrary bytes, cut into arbitrary pieces, to packet builders for requests and for
// replies, and builds a reply for every request they accept. Any crash, leak, sanitizer report
// or unbounded allocation is a finding; refused input (Exception 28) is expected.

#include "rtmp/Exception.h"
#include "rtmp/HttpMessage.h"
#include "rtmp/HttpPacketBuilder.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::shared_ptr<IByteBuffer> bufferOf(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return IByteBuffer::Create(0, nullptr);
    }
    auto* block = static_cast<char*>(std::malloc(size));
    std::memcpy(block, data, size);
    return IByteBuffer::Create(static_cast<unsigned>(size), block);
}

// Answers a parsed request the way the server does, echoing its headers.
void answer(const std::shared_ptr<IPropertySheet>& request)
{
    setPropertyValue<std::string>(request, PropStatusCode, "200");
    setPropertyValue<std::string>(request, PropReplyInterval, "\x01");
    NsKelTunneling::NsHttp::CreateResponse(request);
}

void feed(int kind, const uint8_t* data, size_t size)
{
    auto builder = createHttpPacketBuilder();
    try {
        size_t at = 0;
        while (at < size) {
            // The first byte of each piece tells its length.
            const size_t length = std::min<size_t>(size - at - 1, data[at] % 64 + 1);
            builder->Append(bufferOf(data + at + 1, length), kind);
            at += length + 1;
            while (builder->HasPacket()) {
                auto message = builder->PopPacket();
                if (kind == IHttpPacketBuilder::Requests) {
                    answer(message);
                }
            }
        }
    } catch (Exception& e) {
        if (e.getCode() != 28) {
            std::abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    feed(data[0] & 1, data + 1, size - 1);
    return 0;
}
