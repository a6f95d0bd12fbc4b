#pragma once
// The vocabulary of property sheets: the numbered ids of every message field, command
// parameter and event item. The numbers never reach a wire but must agree across modules.

#include <cstdint>

enum EPropertyId : int32_t {
    PropQueuePickCount = 1,        // int: pick count of one scheduler queue
    PropPayload = 2,               // shared_ptr<IByteBuffer>; a message answers shared_ptr<IInterface>
    PropMessageStreamId = 3,       // unsigned int (int 0 from some writers); read as unsigned
    PropAbortChunkStreamId = 6,    // unsigned int
    PropMessageLength = 7,         // unsigned int
    PropTimestamp = 8,             // unsigned int (int 0 from control messages); read as unsigned
    PropBytesChunked = 9,          // unsigned int (int 0 when chunking starts); read as unsigned
    PropChunkSize = 10,            // unsigned int
    PropWindowAckSize = 11,        // unsigned int
    PropPeerBandwidth = 12,        // unsigned int
    PropAnnouncedBandwidth = 13,   // unsigned int
    PropBandwidthLimitType = 14,   // unsigned char
    PropAckSequenceNumber = 15,    // unsigned int
    PropPingTime = 17,             // unsigned int
    PropPingTimeout = 18,          // unsigned int
    PropHandlerData = 22,          // const char*, a C-allocator block owned by the receiving sink
    PropHandlerDataLength = 23,    // unsigned int
    PropHandlerResultObserver = 24, // shared_ptr<IResultObserver>
    PropHandlerRetValue = 25,      // IRetValue*, borrowed
    PropHandlerType = 26,          // NetConnection::EHandlerType
    PropMessageType = 27,          // EMessageType, int, unsigned int or char; read through char
    PropCommandType = 28,          // ECommandMessageType or int; read as int
    PropApp = 29,                  // string
    PropTcUrl = 30,                // string
    PropConnectExtras = 31,        // AMF object
    PropAudioCodecs = 32,          // int
    PropVideoCodecs = 33,          // int
    PropCommandName = 34,          // string
    PropUserArguments = 35,        // shared_ptr<IByteBuffer>
    PropTransactionId = 36,        // unsigned int
    PropMessagePriority = 37,      // int
    PropNetworkIO = 38,            // shared_ptr<INetworkIO>
    PropChannel = 39,              // shared_ptr<Channel>
    PropHandlerName = 40,          // string
    PropUserControlEvent = 41,     // EUserControlEventType
    PropBufferLength = 42,         // unsigned int
    PropSwfUrl = 45,               // string
    PropObjectEncoding = 53,       // int
    PropHost = 55,                 // string
    PropPort = 56,                 // int
    PropVirtualHost = 57,          // string
    PropCommandResponse = 58,      // ECommandResponse; read as int
    PropExpectsResult = 59,        // bool, present only when a call waits for its result
    PropConnectResult = 60,        // int
    PropServerSide = 61,           // bool
    PropSharedObjectEvents = 62,   // shared_ptr<ContainerCommand>
    PropSharedObjectValues = 63,   // shared_ptr<std::map<std::string, shared_ptr<IByteBuffer>>>
    PropSharedObjectEventName = 64, // string
    PropSharedObjectEventLevel = 65, // string
    PropHttpSession = 70,          // shared_ptr<IHttpSession>, wherever written or read
    PropHttpMethod = 72,           // NsKelTunneling::NsHttp::HttpMethod
    PropHttpCommand = 73,          // NsKelTunneling::NsHttp::HttpCommand
    PropSessionId = 74,            // string
    PropSequenceNumber = 75,       // string when a request is built, unsigned int when one is read
    PropHttpVersion = 76,          // NsKelTunneling::NsHttp::HttpVer
    PropStatusCode = 77,           // string
    PropContentLength = 79,        // unsigned int
    PropContentType = 80,          // string
    PropConnectionHeader = 81,     // string
    PropCacheControl = 82,         // string
    PropUserAgent = 83,            // string
    PropServerHeader = 84,         // string
    PropReplyInterval = 85,        // string of one character
    PropArrivalTime = 87,          // unsigned int
    PropHeadersComplete = 88,      // bool
    PropListenerSession = 89,      // shared_ptr<IHttpSession>, wherever written or read
    PropAcceptedProtocol = 90,     // EProtocolId
};
