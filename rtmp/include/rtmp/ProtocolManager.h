#pragma once
// The process-wide registry of protocols: each protocol's component factory and URL identifier.

#include "Interface.h"
#include "PropertyValue.h"
#include "ProtocolId.h"
#include "ProtocolIdentifier.h"
#include "RtmpMessage.h"

#include <cstdint>
#include <list>
#include <memory>


// The kinds of objects a protocol's factory makes.
enum EProtocolComponent : int32_t {
    ComponentIdentifier = 0,  // IProtocolIdentifier
    ComponentScheduler = 1,   // IMessageScheduler
    ComponentController = 2,  // IProtocolController
    ComponentTxAdaptor = 3,   // ITransportAdaptor
    ComponentChunkifier = 4,  // IChunkifier
    ComponentInterpreter = 5, // IMessageInterpreter
    ComponentMessage = 6,     // IMessage made from the properties
};

// A new object of the kind, or an empty pointer for a kind the factory does not make.
// `properties` may be empty; PropServerSide (bool) tells the role of a new connection.
using ProtocolComponentFactory = std::shared_ptr<IInterface> (*)(EProtocolComponent kind,
                                                                 std::shared_ptr<IPropertySheet> properties);

class IProtocolStack;

// Every operation is safe to call from several threads at once.
class ProtocolManager {
public:
    // Stores the factory for `id` (replacing an earlier one) with the identifier it makes.
    static void RegisterProtocol(EProtocolId id, ProtocolComponentFactory factory);
    // Every registered id, in ascending order.
    static std::shared_ptr<std::list<EProtocolId>> GetSupportedProtocols();
    // The identifier of `id`; an id that is not registered gets a warning and an empty pointer.
    static std::shared_ptr<IProtocolIdentifier> GetProtocolIdentifier(EProtocolId id);
    // A message made by the factory of `id` from `properties`; empty for an unregistered id.
    static std::shared_ptr<IMessage> CreateProtocolMessage(EProtocolId id, std::shared_ptr<IPropertySheet> properties);
    // The layers of `id` in the given role, linked to each other by bytes and message pipes; an
    // id that is not registered gets an assertion report and an empty pointer.
    static std::shared_ptr<IProtocolStack> CreateProtocolStack(EProtocolId id, bool isServer);
};

// The factories of RTMP, RTMPT and RTMPS: the same layers and messages, their own identifier.
std::shared_ptr<IInterface> createRtmpComponent(EProtocolComponent kind, std::shared_ptr<IPropertySheet> properties);
std::shared_ptr<IInterface> createRtmptComponent(EProtocolComponent kind, std::shared_ptr<IPropertySheet> properties);
std::shared_ptr<IInterface> createRtmpsComponent(EProtocolComponent kind, std::shared_ptr<IPropertySheet> properties);

// Registers RTMP, RTMPT and RTMPS exactly once per process, however many threads call it at once.
void registerRtmpProtocols();
