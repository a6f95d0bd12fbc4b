/*
 * Builds one connection's protocol stack from a protocol's component factory. Five layers are
 * created, and the controller and interpreter are told whether the stack is the server side. The
 * stack object wires each layer to its neighbours as it is constructed. Afterwards the layers are
 * reached through getLayer by component kind, which is how the channel helpers find the scheduler
 * and the interpreter.
 */
#include "ProtocolStackImpl.h"

#include "rtmp/Chunkifier.h"
#include "rtmp/MessageInterpreter.h"
#include "rtmp/MessageScheduler.h"
#include "rtmp/ProtocolController.h"
#include "rtmp/TransportAdaptor.h"

namespace {

template <class Iface>
std::shared_ptr<Iface> faceOf(const std::shared_ptr<IInterface>& layer, EInterfaceId id)
{
    return NsCommon::queryAs<Iface>(layer, id);
}

class ProtocolStack final : public IProtocolStack, public std::enable_shared_from_this<ProtocolStack> {
public:
    ProtocolStack(std::shared_ptr<IMessageInterpreter> interpreter, std::shared_ptr<IMessageScheduler> scheduler,
                  std::shared_ptr<IChunkifier> chunkifier, std::shared_ptr<IProtocolController> controller,
                  std::shared_ptr<ITransportAdaptor> txAdaptor, EProtocolId id)
        : m_pInterpreter(std::move(interpreter)),
          m_pScheduler(std::move(scheduler)),
          m_pChunkifier(std::move(chunkifier)),
          m_pController(std::move(controller)),
          m_pTxAdaptor(std::move(txAdaptor)),
          m_protocolId(id)
    {
        // Wiring runs in the constructor, so every stack returned by makeProtocolStack is already
        // linked before any bytes arrive.
        link();
    }

    void queryInterface(std::shared_ptr<IInterface>& result, EInterfaceId id) override
    {
        NsCommon::answerQuery<NsCommon::Offer<IProtocolStack, IID_IProtocolStack>>(result, id, this);
    }

    EProtocolId getProtocolId() override { return m_protocolId; }

    std::shared_ptr<IInterface> getLayer(EProtocolComponent kind) override
    {
        // Kinds with no stored layer, such as the identifier or message kinds, fall to the default
        // and return null.
        switch (kind) {
        case ComponentScheduler: return m_pScheduler;
        case ComponentController: return m_pController;
        case ComponentTxAdaptor: return m_pTxAdaptor;
        case ComponentChunkifier: return m_pChunkifier;
        case ComponentInterpreter: return m_pInterpreter;
        default: return nullptr;
        }
    }

private:
    // Received bytes go up adaptor -> controller -> chunk layer -> interpreter; outgoing data is
    // pulled down the same way from the scheduler. Links to a missing layer are skipped.
    void link()
    {
        // The chunk layer delivers reassembled messages to the interpreter's sink side and pulls
        // messages to send from the scheduler's pump side.
        if (m_pChunkifier) {
            m_pChunkifier->setMessageSink(faceOf<IMessageSink>(m_pInterpreter, IID_IMessageSink));
            m_pChunkifier->setMessagePump(faceOf<IMessagePump>(m_pScheduler, IID_IMessagePump));
        }
        if (m_pController) {
            // Both interfaces come from the one layer above, so for each pair the inbound and
            // outbound paths pass through the same neighbour.
            m_pController->setBytesSink(faceOf<IBytesSink>(m_pChunkifier, IID_IBytesSink));
            m_pController->setBytesPump(faceOf<IBytesPump>(m_pChunkifier, IID_IBytesPump));
        }
        if (m_pTxAdaptor) {
            m_pTxAdaptor->setBytesSink(faceOf<IBytesSink>(m_pController, IID_IBytesSink));
            m_pTxAdaptor->setBytesPump(faceOf<IBytesPump>(m_pController, IID_IBytesPump));
        }
    }

    std::shared_ptr<IMessageInterpreter> m_pInterpreter;
    std::shared_ptr<IMessageScheduler> m_pScheduler;
    std::shared_ptr<IChunkifier> m_pChunkifier;
    std::shared_ptr<IProtocolController> m_pController;
    std::shared_ptr<ITransportAdaptor> m_pTxAdaptor;
    EProtocolId m_protocolId;
};

} // namespace

std::shared_ptr<IProtocolStack> makeProtocolStack(ProtocolComponentFactory factory, EProtocolId id, bool isServer)
{
    auto role = createPropertySheet();
    // Only the controller and interpreter receive this role sheet; the other layers are created
    // with no properties.
    setPropertyValue<bool>(role, PropServerSide, isServer);
    // Layers are created bottom-up, adaptor first, but none is linked until the ProtocolStack
    // constructor runs.
    auto txAdaptor = faceOf<ITransportAdaptor>(factory(ComponentTxAdaptor, nullptr), IID_ITransportAdaptor);
    auto controller = faceOf<IProtocolController>(factory(ComponentController, role), IID_IProtocolController);
    auto chunkifier = faceOf<IChunkifier>(factory(ComponentChunkifier, nullptr), IID_IChunkifier);
    auto scheduler = faceOf<IMessageScheduler>(factory(ComponentScheduler, nullptr), IID_IMessageScheduler);
    auto interpreter = faceOf<IMessageInterpreter>(factory(ComponentInterpreter, role), IID_IMessageInterpreter);
    return std::make_shared<ProtocolStack>(interpreter, scheduler, chunkifier, controller, txAdaptor, id);
}
