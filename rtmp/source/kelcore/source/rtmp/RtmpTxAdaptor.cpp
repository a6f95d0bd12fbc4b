// Where the transport meets the stack: received bytes go up to the protocol controller, bytes
// to send are taken from it. Adds nothing and copies nothing.

#include "rtmp/Logger.h"
#include "rtmp/TransportAdaptor.h"

namespace {

// Both upper links are weak, so the adaptor does not keep the layers alive. A destroyed layer
// leads to an error log and a dropped push or an empty fetch.
class RtmpTxAdaptor final : public ITransportAdaptor,
                            public IBytesSink,
                            public IBytesPump,
                            public std::enable_shared_from_this<RtmpTxAdaptor> {
public:
    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id) override
    {
        NsCommon::answerQuery<NsCommon::Offer<IBytesPump, IID_IBytesPump>,
                              NsCommon::Offer<IBytesSink, IID_IBytesSink>,
                              NsCommon::Offer<ITransportAdaptor, IID_ITransportAdaptor>>(result, id, this);
    }

    // Only weak references are kept, so the caller must hold the pump and the sink elsewhere for
    // the adaptor to reach them.
    void setBytesPump(std::shared_ptr<IBytesPump> pump) override { m_pUpperPump = pump; }
    void setBytesSink(std::shared_ptr<IBytesSink> sink) override { m_pUpperSink = sink; }

    void push(std::shared_ptr<IByteBuffer> bytes) override
    {
        auto sink = m_pUpperSink.lock();
        if (!sink) {
            SDK_LOG(NsCommon::LogError, "[RTMP TxAdaptor]: Bytes sink is not alive");
            return;
        }
        sink->push(std::move(bytes));
    }

    // Returns nullptr both when the pump is gone and when the pump itself has nothing.
    std::shared_ptr<IByteBuffer> fetch() override
    {
        auto pump = m_pUpperPump.lock();
        if (!pump) {
            SDK_LOG(NsCommon::LogError, "[RTMP TxAdaptor]: Bytes pump is not alive");
            return nullptr;
        }
        return pump->fetch();
    }

    // Unlike fetch, a missing pump gives 0 with no log.
    unsigned fetchAgainAfter() override
    {
        auto pump = m_pUpperPump.lock();
        return pump ? pump->fetchAgainAfter() : 0;
    }

private:
    std::weak_ptr<IBytesPump> m_pUpperPump;
    std::weak_ptr<IBytesSink> m_pUpperSink;
};

} // namespace

// The object is handed out through its ITransportAdaptor base; callers find the byte pump and sink
// through queryInterface.
std::shared_ptr<IInterface> createRtmpTxAdaptor()
{
    return std::static_pointer_cast<ITransportAdaptor>(std::make_shared<RtmpTxAdaptor>());
}
