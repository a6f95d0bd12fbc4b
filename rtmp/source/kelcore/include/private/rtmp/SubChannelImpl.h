/*
 * Declares a sub-channel that keeps a shared reference to a protocol stack, a weak reference to
 * its message sink, its own stream id and whether it made the stream's registration itself.
 */
#pragma once
// One message stream's handle on a connection's protocol stack.

#include "rtmp/Channel.h"
#include "rtmp/ProtocolStack.h"

class SubChannel final : public ISubChannel, public std::enable_shared_from_this<SubChannel> {
public:
    explicit SubChannel(std::shared_ptr<IProtocolStack> stack);

    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id) override;
    // Marked nodiscard, so a caller that ignores whether the message was taken gets a compiler
    // warning.
    [[nodiscard]] bool send(std::shared_ptr<IMessage> message, EMessagePriority priority) override;
    bool isClosed() override;
    void setMessageSink(std::shared_ptr<IMessageSink> sink) override;
    unsigned getPendingCount() override;
    bool setStreamId(int streamId) override;
    int getStreamId() override;
    void close() override;
    void discardPending() override;
    void unregisterStream() override;
    EProtocolId getProtocolId() override;
    void sendUserControlEvent(std::shared_ptr<IPropertySheet> event) override;

private:
    std::shared_ptr<IProtocolStack> m_pProtocolStack;
    // Held weakly, so the sub-channel never keeps its sink alive.
    std::weak_ptr<IMessageSink> m_pMessageSink;
    int32_t m_streamId = 0;
    bool m_bRegistered = false; // this sub-channel's own registration, the only one it removes
};
