#pragma once
// Builds a protocol stack from a protocol's component factory.

#include "rtmp/ProtocolStack.h"

std::shared_ptr<IProtocolStack> makeProtocolStack(ProtocolComponentFactory factory, EProtocolId id, bool isServer);
