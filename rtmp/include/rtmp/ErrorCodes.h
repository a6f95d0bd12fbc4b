#pragma once
// The codes that an SDK Exception carries. Their values are fixed (callers log and compare the
// numbers), so a new code takes a number not listed here. Two numbers have more than one
// meaning, each with a name of its own: 28 and 35.

#include <cstdint>

namespace NsCommon {

// An offset, index or length beyond a byte buffer or a bounded view of one; a read that runs
// past the end of the bytes.
inline constexpr int32_t kErrorOutOfRange = 0;
// A chunk or payload buffer could not be made.
inline constexpr int32_t kErrorNoBuffer = 2;
// A connection's wake-up event could not be made.
inline constexpr int32_t kErrorNoEvent = 3;
// A thread could not be started.
inline constexpr int32_t kErrorNoThread = 4;
// A listening port above 65535.
inline constexpr int32_t kErrorPortOutOfRange = 7;
// No free outgoing chunk stream id is left.
inline constexpr int32_t kErrorNoChunkStreamId = 16;
// The peer's input is refused: an incoming message longer than the chunk reader accepts.
inline constexpr int32_t kErrorInputRefused = 17;
// play or publish without a stream name.
inline constexpr int32_t kErrorEmptyStreamName = 18;
// A stream operation before the stream has its id, or after it was deleted.
inline constexpr int32_t kErrorStreamNotPresent = 19;
// A chunk basic header with a format outside 0 to 3.
inline constexpr int32_t kErrorBadChunkFormat = 21;
// A file that cannot be opened, or a module that is not loaded.
inline constexpr int32_t kErrorNotFound = 22;
// 28 has three meanings: an AMF marker the value reader does not support (caught inside the
// reader); HTTP input that an RTMPT tunnel refuses; a NetConnection operation that is not
// implemented.
inline constexpr int32_t kErrorAmfUnsupportedType = 28;
inline constexpr int32_t kErrorHttpRefused = 28;
inline constexpr int32_t kErrorNotImplemented = 28;
// A message type that a stream cannot send.
inline constexpr int32_t kErrorUnsupportedMessageType = 30;
// An HTTP session type other than server and client.
inline constexpr int32_t kErrorUnknownSessionType = 33;
// A protocol and transport type that no transport or listener serves.
inline constexpr int32_t kErrorUnknownTransport = 34;
// 35 has two meanings: an AMF writer refused a value (too large, too deep, a key too long);
// an RTMPT server cannot open another session (at its limit, or no random session id).
inline constexpr int32_t kErrorAmfUnencodable = 35;
inline constexpr int32_t kErrorNoSession = 35;
// A value nested in an AMF container could not be read (caught inside the reader).
inline constexpr int32_t kErrorAmfNestedFailure = 36;
// A URL that no protocol accepts.
inline constexpr int32_t kErrorUrlNotAccepted = 37;
// A sink operation of the older style, which current sinks do not implement.
inline constexpr int32_t kErrorOlderSinkCall = 38;

} // namespace NsCommon
