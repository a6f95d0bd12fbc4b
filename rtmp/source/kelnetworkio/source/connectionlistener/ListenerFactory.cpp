#include "posix/RtmpConnectionListener.h"

#include "rtmp/Exception.h"

std::shared_ptr<IConnectionListener> createListener(EProtocolId protocol, EListenerType type)
{
    // RTMPT listening needs the tunnelling sessions, which this build does not have yet.
    if (protocol != ProtocolRtmp) {
        throw Exception(34);
    }
    if (type != ListenerStandard) {
        return nullptr;
    }
    return std::make_shared<RtmpConnectionListener>(type);
}
