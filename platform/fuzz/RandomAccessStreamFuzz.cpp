// Random sequences of byte-stream operations, checked against a plain model of the stream:
// written bytes, zero bytes beyond them, and reads that never leave the block.

#include "platform/RandomAccessStream.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

void check(bool condition)
{
    if (!condition) {
        // abort makes the fuzzer record the input as a failure, and unlike assert it also fires in
        // release builds.
        std::abort();
    }
}

void checkAgainstModel(const CRandomAccessStream& stream, const std::vector<uint8_t>& written)
{
    check(stream.GetSize() == written.size());
    check(stream.GetCapacity() >= stream.GetSize());
    // Comparing up to the capacity also checks that the tail beyond the written bytes stays zero.
    for (uint32_t i = 0; i < stream.GetCapacity(); ++i) {
        check(stream.GetData()[i] == (i < written.size() ? written[i] : 0));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The first byte picks a capacity of 0 to 7. Each later pair of bytes is an operation and its
    // argument, and a trailing odd byte is ignored.
    CRandomAccessStream stream(size > 0 ? data[0] % 8 : 0);
    std::vector<uint8_t> written;
    uint8_t scratch[256];
    for (size_t pos = 1; pos + 1 < size; pos += 2) {
        const uint8_t operation = data[pos] % 9;
        const uint8_t argument = data[pos + 1];
        switch (operation) {
        case 0:
            stream.PutByte(argument);
            written.push_back(argument);
            break;
        case 1:
            // Multiplying by 257 repeats the byte, e.g. 0x12 becomes 0x1212, so the model appends
            // two copies.
            stream.PutUInt16BE(static_cast<uint16_t>(argument * 257));
            written.insert(written.end(), {argument, argument});
            break;
        case 2:
            stream.PutUInt32BE(argument);
            written.insert(written.end(), {0, 0, 0, argument});
            break;
        case 3:
            stream.PutBytes(data, static_cast<uint32_t>(std::min<size_t>(argument, size)));
            written.insert(written.end(), data, data + std::min<size_t>(argument, size));
            break;
        case 4: {
            const uint32_t before = stream.GetReadPosition();
            const bool read = stream.ReadBytes(scratch, argument);
            // Reads are bounded by capacity, not size; the 64-bit sum cannot wrap. With capacity 8
            // and position 5, 3 bytes succeed and 4 fail, leaving the position at 5.
            check(read == (uint64_t{before} + argument <= stream.GetCapacity()));
            check(stream.GetReadPosition() == (read ? before + argument : before));
            break;
        }
        case 5:
            stream.ReadUInt32BE();
            break;
        case 6:
            // ZeroFill comes first because a non-growing Resize keeps old bytes; this way both
            // cases leave argument zero bytes, as the model expects.
            stream.ZeroFill();
            stream.Resize(argument);
            written.assign(argument, 0);
            break;
        case 7:
            stream.PutUInt32BEAt(0xA1B2C3D4u, argument);
            // The stream overwrites only when all four bytes lie within the written size, so the
            // model changes under the same test.
            if (uint64_t{argument} + 4 <= written.size()) {
                written[argument] = 0xA1, written[argument + 1u] = 0xB2, written[argument + 2u] = 0xC3,
                written[argument + 3u] = 0xD4;
            }
            break;
        case 8:
            stream.Reserve(argument, (argument & 1) != 0);
            // Odd arguments keep the write position. Even ones advance it over bytes that are
            // already zero beyond the size.
            if ((argument & 1) == 0) {
                written.resize(written.size() + argument, 0);
            }
            break;
        }
        checkAgainstModel(stream, written);
        check(stream.GetRemaining() <= stream.GetSize());
    }
    return 0;
}
