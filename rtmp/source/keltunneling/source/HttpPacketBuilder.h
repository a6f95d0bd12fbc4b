#pragma once
// The packet builder: holds what it cannot parse yet and queues every complete message.

#include "rtmp/HttpPacketBuilder.h"

#include <deque>
#include <memory>

namespace NsKelTunneling {

class HttpPacketBuilder final : public IHttpPacketBuilder, public std::enable_shared_from_this<HttpPacketBuilder> {
public:
    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id) override;
    void Append(std::shared_ptr<IByteBuffer> bytes, int kind) override;
    bool HasPacket() override;
    std::shared_ptr<IPropertySheet> PopPacket() override;

    // Back to the start of a message: the current message and held bytes are dropped.
    void Reset();

private:
    enum class EState { StartLine, Headers, Body };

    // Each step parses from `used` of `input`; false when it needs more bytes.
    bool parseStartLine(const std::shared_ptr<IByteBuffer>& input, unsigned& used, int kind);
    bool parseHeaders(const std::shared_ptr<IByteBuffer>& input, unsigned& used);
    void collectBody(const std::shared_ptr<IByteBuffer>& input, unsigned& used);
    // Queues the current message when its whole body is there.
    void completeWhenCollected();
    // Keeps a copy of the unparsed rest of `input`, to be joined by the next piece.
    void holdRest(const std::shared_ptr<IByteBuffer>& input, unsigned used);
    // Counts start and header bytes of the current message against their bound.
    void countHeaderBytes(unsigned count);

    EState m_state = EState::StartLine;
    std::shared_ptr<IByteBuffer> m_pending;
    unsigned m_collected = 0;
    unsigned m_headerBytes = 0;
    std::shared_ptr<IPropertySheet> m_current;
    std::deque<std::shared_ptr<IPropertySheet>> m_queue;
};

} // namespace NsKelTunneling
