#pragma once
// Builders of the digest handshake's keys into a caller's buffer (at its start).

#include "rtmp/ByteBuffer.h"

#include <memory>

namespace NsHandshake {

inline constexpr unsigned kPlayerKeyLength = 30;
inline constexpr unsigned kServerKeyLength = 36;
inline constexpr unsigned kKeyTailLength = 32;

// Each writes nothing into a buffer shorter than its key.
void buildPlayerKey(const std::shared_ptr<IByteBuffer>& out);
void buildServerKey(const std::shared_ptr<IByteBuffer>& out);
void buildKeyTail(const std::shared_ptr<IByteBuffer>& out);

} // namespace NsHandshake
