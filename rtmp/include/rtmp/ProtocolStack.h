#pragma once
// The five layers of one connection, made from the factory its protocol registered.

#include "Interface.h"
#include "ProtocolManager.h"

#include <memory>

class IProtocolStack : public IInterface {
public:
    virtual EProtocolId getProtocolId() = 0;
    // Kind 1 the scheduler, 2 the controller, 3 the transport adaptor, 4 the chunk layer,
    // 5 the interpreter; empty for any other kind.
    virtual std::shared_ptr<IInterface> getLayer(EProtocolComponent kind) = 0;
};
