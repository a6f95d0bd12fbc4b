// The exported factory of client connections, with the SDK's own neighbours.

#include "NetConnectionImpl.h"

#include "rtmp/ProtocolManager.h"

// Each call registers the RTMP protocols again, then wires the SDK's own factories for channels,
// streams and shared-object hosts into the connection.
std::shared_ptr<INetConnection> createNetConnection(std::weak_ptr<INetConnectionSink> sink, EAmfEncodingType encoding)
{
    SDK_LOG(NsCommon::LogDetail, "Registering supported protocols");
    registerRtmpProtocols();
    NetConnectionServices services;
    services.createChannel = [] { return createChannel(); };
    services.createStream = [](std::shared_ptr<ISubChannel> subChannel, std::weak_ptr<INetStreamSink> streamSink,
                               bool equalMediaPriority) {
        return createNetStream(std::move(subChannel), std::move(streamSink), equalMediaPriority);
    };
    // The URL given here reaches the host unchanged; NetConnection::init passes an empty one.
    services.createSharedObjectHost = [](std::string url) { return createSharedObjectHost(std::move(url)); };
    return makeNetConnection(std::move(sink), encoding, std::move(services));
}
