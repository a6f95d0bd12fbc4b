#pragma once
// Free helpers for programs that use the SDK: the style switch of the SDK's callbacks, readers
// of the FLV-tag style header that starts a serialised message, and stream-name and URL text
// helpers.

#include "ByteBuffer.h"

#include <cstdint>
#include <memory>
#include <string>

// The process-wide style of the SDK's sink callbacks: 0 older, 1 current (the initial value).
enum EApiVersion : int32_t {
    kApiVersion0 = 0,
    kApiVersion1 = 1,
};

void setApiVersion(EApiVersion version);
EApiVersion getApiVersion();

namespace NsKelCalvane {

// Fields of the 11-byte header (type; 24-bit length; 24-bit timestamp and its high byte;
// 24-bit stream id), or 0xFFFFFFFF when the buffer is too short for the field.
uint32_t getMsgType(const std::shared_ptr<IByteBuffer>& buffer);
uint32_t getMsgLen(const std::shared_ptr<IByteBuffer>& buffer);
uint32_t getMsgTime(const std::shared_ptr<IByteBuffer>& buffer);
uint32_t getMsgStreamId(const std::shared_ptr<IByteBuffer>& buffer);

// The text after the last "/" and before the last "." after it ("/vod/clip.flv" gives "clip").
std::string getStreamNameFromFile(const std::string& path);

// The host of an rtmp URL; the local host name for "scheme:/path"; `host` is left alone when
// the text has neither "://" nor ":/".
void getHostFromUrl(const std::string& url, std::string& host);

// The application (first path segment) and the instance (the rest of the path) of a URL.
// Without a path separator both are left alone; without a second "/" the instance is.
void getApplicationFromUrl(const std::string& url, std::string& application, std::string& instance);

} // namespace NsKelCalvane
