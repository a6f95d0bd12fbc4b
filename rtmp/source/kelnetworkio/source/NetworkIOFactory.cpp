/*
 * Builds the connection object for a protocol: only the stream type is accepted, RTMP and RTMPT
 * both get a plain ConnectionIO, RTMPS gets the secured one, and anything else throws
 * kErrorUnknownTransport.
 */
#include "posix/ConnectionIO.h"
#include "posix/SecuredConnectionIO.h"

#include "rtmp/Exception.h"

std::shared_ptr<INetworkIO> createNetworkIO(EProtocolId protocol, ENetworkIOType type)
{
    if (type != NetworkIOStream) {
        throw Exception(NsCommon::kErrorUnknownTransport);
    }
    switch (protocol) {
    case ProtocolRtmp:
    case ProtocolRtmpt:
        return std::make_shared<ConnectionIO>();
    case ProtocolRtmps:
        return std::make_shared<SecuredConnectionIO>();
    default:
        throw Exception(NsCommon::kErrorUnknownTransport);
    }
}
