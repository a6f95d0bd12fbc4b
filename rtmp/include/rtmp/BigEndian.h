#pragma once
// Big-endian integer readers and writers at the start of a byte buffer or at a file's position.
// A later position in a buffer is reached through a view.

#include "ByteBuffer.h"
#include "File.h"

#include <cstdint>
#include <memory>

namespace NsKelCalvane {

// Write the value's bytes to offsets 0..n-1 and return n. An empty `dst` only measures.
// Signed values convert to the same bytes (-2 is written FF FF FF FE).
unsigned writeUInt8(uint8_t value, const std::shared_ptr<IByteBuffer>& dst);
unsigned writeUInt16(uint16_t value, const std::shared_ptr<IByteBuffer>& dst);
unsigned writeUInt32(uint32_t value, const std::shared_ptr<IByteBuffer>& dst);

// Read offsets 0..n-1 into `out` and return n; an empty `src` leaves `out` alone and returns 16.
// Too few bytes: Exception(0) after the bytes before the gap were ORed in.
unsigned readUInt8(const std::shared_ptr<IByteBuffer>& src, uint8_t& out);
unsigned readUInt16(const std::shared_ptr<IByteBuffer>& src, uint16_t& out);
unsigned readUInt32(const std::shared_ptr<IByteBuffer>& src, uint32_t& out);

// Read up to n bytes from the file's position; returns the bytes read (0..n). A file that ends
// early leaves the bytes read in the high positions. An empty `src` returns 0.
unsigned readUInt16(const std::shared_ptr<IFile>& src, uint16_t& out);
unsigned readUInt32(const std::shared_ptr<IFile>& src, uint32_t& out);

} // namespace NsKelCalvane
