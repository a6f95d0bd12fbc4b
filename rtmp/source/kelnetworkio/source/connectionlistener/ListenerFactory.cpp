/*
 * Creates listeners for RTMP and RTMPT only, throwing for other protocols; non-standard types give
 * null before anything is built, RTMPT gets the HTTP listener and RTMP the plain one.
 */
#include "posix/HttpConnectionListener.h"
#include "posix/RtmpConnectionListener.h"

#include "rtmp/Exception.h"

std::shared_ptr<IConnectionListener> createListener(EProtocolId protocol, EListenerType type)
{
    if (protocol != ProtocolRtmp && protocol != ProtocolRtmpt) {
        throw Exception(NsCommon::kErrorUnknownTransport);
    }
    if (type != ListenerStandard) {
        return nullptr;
    }
    if (protocol == ProtocolRtmpt) {
        return std::make_shared<HttpConnectionListener>(type);
    }
    return std::make_shared<RtmpConnectionListener>(type);
}
