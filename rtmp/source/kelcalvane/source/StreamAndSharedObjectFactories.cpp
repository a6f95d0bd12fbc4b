// Streams and shared objects are not part of this library yet: their factories make nothing,
// so a connection answers createNetStream and createSharedObject with an empty pointer.

#include "rtmp/Logger.h"
#include "rtmp/NetStream.h"
#include "rtmp/SharedObject.h"

std::shared_ptr<INetStream> createNetStream(std::shared_ptr<ISubChannel>, std::weak_ptr<INetStreamSink>, bool)
{
    SDK_LOG(NsCommon::LogError, "[NetConnection]: Streams are not available in this build");
    return nullptr;
}

std::shared_ptr<ISharedObjectHost> createSharedObjectHost(std::string)
{
    return nullptr;
}
