#pragma once
// The protocols a connection can speak.

#include <cstdint>

enum EProtocolId : int32_t {
    ProtocolRtmp = 0,
    ProtocolRtmpt = 1, // RTMP tunnelled over HTTP
    ProtocolRtmps = 2, // RTMP over TLS
    ProtocolNone = 3,
};
