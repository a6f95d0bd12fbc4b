/*
 * Builds a two-level decoding table for one Layer III code table. The root is indexed by the first
 * m_rootBits bits, at most 8, and each root slot holds either a leaf or a link to a sub-table for
 * longer code words; the sub-tables are appended after the root. BuildDecoders makes one table per
 * distinct code array and one per quadruple table, in static storage. GetHuffmanDecoders builds
 * the set once and hands out the same instance every time.
 */
#include "HuffmanTable.h"

#include <algorithm>
#include <deque>
#include <map>

namespace {

constexpr uint32_t kMaxRootBits = 8;

uint32_t Leaf(uint32_t value, uint32_t length)
{
    return value | (length << 8);
}

} // namespace

CHuffmanTable::CHuffmanTable(const HuffmanCodeTable& codes)
{
    // Entry i of a pair table stands for x = i / size and y = i % size.
    const uint32_t count = codes.quadruples ? 16 : codes.size * codes.size;
    uint32_t maxLength = 1;
    for (uint32_t i = 0; i < count; ++i) {
        maxLength = std::max<uint32_t>(maxLength, codes.lengths[i]);
    }
    // When every code word fits within 8 bits, the table has one level and no sub-tables.
    m_rootBits = std::min(maxLength, kMaxRootBits);
    // Unassigned slots (none in a complete code) read as a 1-bit zero value.
    m_entries.assign(size_t{1} << m_rootBits, Leaf(0, 1));

    // Pair tables answer x * 16 + y; quadruple tables keep their index.
    auto valueOf = [&](uint32_t i) { return codes.quadruples ? i : ((i / codes.size) << 4) | (i % codes.size); };

    std::map<uint32_t, uint32_t> subBitsByPrefix;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t length = codes.lengths[i];
        if (length > m_rootBits) {
            // The prefix is the code word's first rootBits bits, and each sub-table is as wide as
            // the longest remainder among the codes that share its prefix.
            const uint32_t prefix = codes.codes[i] >> (length - m_rootBits);
            uint32_t& bits = subBitsByPrefix[prefix];
            bits = std::max(bits, length - m_rootBits);
        }
    }
    std::map<uint32_t, uint32_t> offsetByPrefix;
    for (const auto& [prefix, bits] : subBitsByPrefix) {
        const uint32_t offset = static_cast<uint32_t>(m_entries.size());
        offsetByPrefix[prefix] = offset;
        // A link entry holds the flag in bit 31, the sub-table offset from bit 5 and the sub-table
        // width in the low 5 bits.
        m_entries[prefix] = kSubTable | (offset << 5) | bits;
        // Sub-table slots start as zero-valued leaves of length rootBits + 1.
        m_entries.resize(m_entries.size() + (size_t{1} << bits), Leaf(0, m_rootBits + 1));
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t length = codes.lengths[i];
        const uint32_t code = codes.codes[i];
        // Example: with size 16, entry 35 becomes x 2 and y 3, which is value 0x23.
        const uint32_t value = valueOf(i);
        if (length <= m_rootBits) {
            // Example: with rootBits 8, the 2-bit code 01 fills the 64 root slots 64 to 127.
            const uint32_t first = code << (m_rootBits - length);
            for (uint32_t j = 0; j < (1u << (m_rootBits - length)); ++j) {
                m_entries[first + j] = Leaf(value, length);
            }
        } else {
            const uint32_t prefix = code >> (length - m_rootBits);
            const uint32_t subBits = subBitsByPrefix[prefix];
            const uint32_t rest = length - m_rootBits;
            const uint32_t suffix = code & ((1u << rest) - 1);
            // Example: with rootBits 8, a 10-bit code whose sub-table has 3 bits has a rest of 2,
            // so its suffix s fills slots offset + 2s and offset + 2s + 1.
            const uint32_t first = offsetByPrefix[prefix] + (suffix << (subBits - rest));
            for (uint32_t j = 0; j < (1u << (subBits - rest)); ++j) {
                m_entries[first + j] = Leaf(value, length);
            }
        }
    }
}

namespace {

HuffmanDecoders BuildDecoders()
{
    // The tables live as long as the process; pair tables that share code words share a decoder.
    static std::deque<CHuffmanTable> storage;
    HuffmanDecoders decoders;
    std::map<const uint16_t*, const CHuffmanTable*> byCodes;
    for (uint32_t t = 0; t < 32; ++t) {
        const HuffmanCodeTable& codes = kPairCodeTables[t];
        decoders.linbits[t] = codes.linbits;
        // Tables with no code words leave their pairs entry null, but their linbits are still
        // recorded.
        if (codes.codes == nullptr) {
            continue;
        }
        auto found = byCodes.find(codes.codes);
        if (found == byCodes.end()) {
            storage.emplace_back(codes);
            found = byCodes.emplace(codes.codes, &storage.back()).first;
        }
        // Tables that share a decoder keep their own linbits, which are stored per index above.
        decoders.pairs[t] = found->second;
    }
    for (uint32_t t = 0; t < 2; ++t) {
        storage.emplace_back(kQuadCodeTables[t]);
        decoders.quads[t] = &storage.back();
    }
    return decoders;
}

} // namespace

const HuffmanDecoders& GetHuffmanDecoders()
{
    // The function-local static is built once, on first use, and the language makes that
    // initialisation thread-safe.
    static const HuffmanDecoders decoders = BuildDecoders();
    return decoders;
}
