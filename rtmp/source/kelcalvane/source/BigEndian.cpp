/*
 * Big-endian integer writers and readers for byte buffers and files, all built from templates that
 * place each byte by its shift. A null destination buffer takes no bytes, but the writer still
 * returns the width, so callers can measure. A null source buffer returns 16 and leaves `out`
 * untouched. A file read returns how many bytes it actually got.
 */
#include "rtmp/BigEndian.h"

namespace NsKelCalvane {

namespace {

template <unsigned N>
unsigned writeBigEndian(uint32_t value, const std::shared_ptr<IByteBuffer>& dst)
{
    if (dst) {
        for (unsigned i = 0; i < N; ++i) {
            *dst->at(i) = static_cast<char>((value >> (8 * (N - 1 - i))) & 0xFFu);
        }
    }
    return N;
}

template <unsigned N, class T>
unsigned readBigEndian(const std::shared_ptr<IByteBuffer>& src, T& out)
{
    if (!src) {
        // A null buffer returns 16 rather than N and never writes `out`.
        return 16;
    }
    out = 0;
    for (unsigned i = 0; i < N; ++i) {
        const auto byte = static_cast<unsigned char>(*src->at(i));
        out = static_cast<T>(out | (static_cast<T>(byte) << (8 * (N - 1 - i))));
    }
    return N;
}

template <unsigned N, class T>
unsigned readBigEndian(const std::shared_ptr<IFile>& src, T& out)
{
    if (!src) {
        return 0;
    }
    out = 0;
    unsigned count = 0;
    for (unsigned i = 0; i < N; ++i) {
        // The loop stops at end of file or on a short read, so the count may be below N. The bytes
        // read so far sit in the high positions: one byte AB of a 16-bit read gives 0xAB00 and a
        // count of 1.
        if (src->eof()) {
            break;
        }
        unsigned char byte = 0;
        if (src->read(&byte, 1, 1) != 1) {
            break;
        }
        out = static_cast<T>(out | (static_cast<T>(byte) << (8 * (N - 1 - i))));
        ++count;
    }
    return count;
}

} // namespace

unsigned writeUInt8(uint8_t value, const std::shared_ptr<IByteBuffer>& dst)
{
    return writeBigEndian<1>(value, dst);
}

unsigned writeUInt16(uint16_t value, const std::shared_ptr<IByteBuffer>& dst)
{
    return writeBigEndian<2>(value, dst);
}

unsigned writeUInt32(uint32_t value, const std::shared_ptr<IByteBuffer>& dst)
{
    return writeBigEndian<4>(value, dst);
}

unsigned readUInt8(const std::shared_ptr<IByteBuffer>& src, uint8_t& out)
{
    return readBigEndian<1>(src, out);
}

unsigned readUInt16(const std::shared_ptr<IByteBuffer>& src, uint16_t& out)
{
    return readBigEndian<2>(src, out);
}

unsigned readUInt32(const std::shared_ptr<IByteBuffer>& src, uint32_t& out)
{
    return readBigEndian<4>(src, out);
}

unsigned readUInt16(const std::shared_ptr<IFile>& src, uint16_t& out)
{
    return readBigEndian<2>(src, out);
}

unsigned readUInt32(const std::shared_ptr<IFile>& src, uint32_t& out)
{
    return readBigEndian<4>(src, out);
}

} // namespace NsKelCalvane
