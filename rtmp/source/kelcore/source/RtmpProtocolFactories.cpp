// The component factories of the three RTMP protocols. They make the same layers and messages
// and differ only in their URL identifier.

#include "rtmp/Chunkifier.h"
#include "rtmp/MessageInterpreter.h"
#include "rtmp/MessageScheduler.h"
#include "rtmp/ProtocolController.h"
#include "rtmp/TransportAdaptor.h"
#include "rtmp/ProtocolManager.h"

#include <mutex>

namespace {

// The role of a new connection's layers: PropServerSide, false when absent.
bool isServerSide(const std::shared_ptr<IPropertySheet>& properties)
{
    // An absent sheet and an absent property both read as client side, so factories called with
    // nullptr build client layers.
    return properties && hasProperty(properties, PropServerSide) && getPropertyValue<bool>(properties, PropServerSide);
}

using IdentifierMaker = std::shared_ptr<IProtocolIdentifier> (*)();

// Shared body of the three factories, where only the identifier maker passed in varies. Each call
// returns a new object, so every stack gets its own layers.
std::shared_ptr<IInterface> makeComponent(EProtocolComponent kind, const std::shared_ptr<IPropertySheet>& properties,
                                          IdentifierMaker makeIdentifier)
{
    switch (kind) {
    case ComponentIdentifier: return makeIdentifier();
    case ComponentScheduler: return createRtmpScheduler();
    case ComponentChunkifier: return createRtmpChunkifier();
    case ComponentController: return createRtmpProtocolController(isServerSide(properties));
    case ComponentInterpreter: return createRtmpInterpreter(isServerSide(properties));
    case ComponentTxAdaptor: return createRtmpTxAdaptor();
    // The properties are passed through to the message, which takes its header fields and payload
    // from them.
    case ComponentMessage: return NsCommon::asRoot<IMessage>(createRtmpMessage(properties));
    default: return nullptr;
    }
}

} // namespace

std::shared_ptr<IInterface> createRtmpComponent(EProtocolComponent kind, std::shared_ptr<IPropertySheet> properties)
{
    return makeComponent(kind, properties, &createRtmpIdentifier);
}

std::shared_ptr<IInterface> createRtmptComponent(EProtocolComponent kind, std::shared_ptr<IPropertySheet> properties)
{
    return makeComponent(kind, properties, &createRtmptIdentifier);
}

std::shared_ptr<IInterface> createRtmpsComponent(EProtocolComponent kind, std::shared_ptr<IPropertySheet> properties)
{
    return makeComponent(kind, properties, &createRtmpsIdentifier);
}

void registerRtmpProtocols()
{
    // call_once makes repeated or concurrent calls register the three protocols a single time;
    // without it, later calls would replace each entry again.
    static std::once_flag registered;
    std::call_once(registered, [] {
        // Each registration invokes the factory once for ComponentIdentifier, so the identifier
        // makers run here.
        ProtocolManager::RegisterProtocol(ProtocolRtmp, &createRtmpComponent);
        ProtocolManager::RegisterProtocol(ProtocolRtmpt, &createRtmptComponent);
        ProtocolManager::RegisterProtocol(ProtocolRtmps, &createRtmpsComponent);
    });
}
