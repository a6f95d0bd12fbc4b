#pragma once
// The server side of the transport: a listening socket on all local addresses with its own
// accept thread.
//
// Events, fired on the accept thread from the listener's own event source:
//   Listening (10)      bound and listening; PropPort (int), PropAcceptedProtocol (EProtocolId).
//   ListenFailed (9)    bind or listen failed; the same two properties.
//   NewConnection (7)   RTMP: a connection was accepted; PropNetworkIO (shared_ptr<INetworkIO>).
//                       Its threads start after every observer has returned, so observers set
//                       the connection's sink and pump and subscribe to it during the event.
//                       RTMPT: an open request created a tunnelling session; PropHttpSession
//                       (shared_ptr<IHttpSession>), fired on the writer thread of the connection
//                       that carried the request, before the client learns the session id.

#include "EventSource.h"
#include "Interface.h"
#include "ProtocolId.h"

#include <cstdint>
#include <memory>

enum EListenerType : int32_t {
    ListenerStandard = 0,
};

class IConnectionListener : public IInterface {
public:
    // Starts listening on `port` and returns at once; the outcome is reported by Listening or
    // ListenFailed. A port above 65535 throws Exception(7). Destroying the listener stops it.
    virtual void Listen(unsigned port) = 0;
};

// An RTMP listener for protocol 0, an RTMPT (HTTP) listener for protocol 1 (empty for a type
// other than 0). Any other protocol throws
// Exception(34).
std::shared_ptr<IConnectionListener> createListener(EProtocolId protocol, EListenerType type);
