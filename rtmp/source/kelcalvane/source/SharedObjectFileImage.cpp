/*
 * Turns a shared object's name, version and slots into the big-endian byte image described in the
 * header, and reads such an image back. writeSharedObjectImage counts the storable slots first so
 * that the count field matches the records that follow, then writes each record with its name
 * twice. readSharedObjectImage checks the header, then calls readOneSlot once per counted record,
 * advancing by the byte count each call returns. Every read is range-checked through BoundedBytes
 * before data is touched, so a short or inconsistent image ends reading with a log line instead of
 * running past the end.
 */
#include "SharedObjectFileImage.h"

#include "Amf0Reader.h"

#include "rtmp/Logger.h"

namespace NsKelCalvane {

namespace {

// Written as the first 16 bits of every image and compared against on read.
constexpr uint16_t kImageMarker = 3;

// High byte first; only the low 16 bits of value reach the output.
void putU16(std::vector<unsigned char>& out, uint32_t value)
{
    out.push_back(static_cast<unsigned char>(value >> 8));
    out.push_back(static_cast<unsigned char>(value));
}

void putU32(std::vector<unsigned char>& out, uint32_t value)
{
    putU16(out, value >> 16);
    putU16(out, value & 0xFFFF);
}

// The prefix is the 16-bit size, so a 3-byte name takes 5 bytes.
void putName(std::vector<unsigned char>& out, const std::string& name)
{
    putU16(out, static_cast<uint32_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
}

// A 16-bit length and that many bytes at `offset`; false when they do not fit.
bool readName(const BoundedBytes& image, uint32_t offset, std::string& name, uint32_t& used)
{
    if (!image.has(offset, 2)) {
        return false;
    }
    const uint32_t length = image.u16(offset);
    // The check is done in 64 bits so that an offset near the 32-bit limit cannot wrap around the
    // bounds test.
    if (!image.has(uint64_t(offset) + 2, length)) {
        return false;
    }
    name.assign(reinterpret_cast<const char*>(image.data() + offset + 2), length);
    used = 2 + length;
    return true;
}

// Only slots holding a non-empty value are written; null slots and slots with a null or empty
// value are skipped by both loops of the writer.
bool storable(const std::shared_ptr<Slot>& slot)
{
    return slot && slot->m_value && slot->m_value->getSize() > 0;
}

} // namespace

std::vector<unsigned char> writeSharedObjectImage(const std::string& name, uint32_t version, const TSlots& slots)
{
    std::vector<unsigned char> out;
    putU16(out, kImageMarker);
    putU32(out, version);
    putName(out, name);
    // The count goes out before the records and must equal the number the second loop writes,
    // since the reader loops exactly count times.
    uint32_t count = 0;
    for (const auto& entry : slots) {
        count += storable(entry.second) ? 1 : 0;
    }
    putU32(out, count);
    // std::map iterates in key order, so records come out sorted by name.
    for (const auto& [slotName, slot] : slots) {
        if (!storable(slot)) {
            continue;
        }
        BufferBytes value(slot->m_value);
        // Example: name "a" and a 9-byte number give body 2 + 1 + 9 = 12 and rest 16; the whole
        // record takes 4 + 3 + 4 + 4 + 12 = 27 bytes.
        const uint32_t body = 2 + static_cast<uint32_t>(slotName.size()) + value.bytes().size();
        putU32(out, static_cast<uint32_t>(slot->m_version));
        putName(out, slotName);
        putU32(out, body + 4);
        putU32(out, body);
        putName(out, slotName);
        out.insert(out.end(), value.bytes().data(), value.bytes().data() + value.bytes().size());
    }
    return out;
}

// Reads the version and name, then the two lengths, then the body (the second copy of the name,
// then the value), checking each part's range before reading it. The value must parse as exactly
// one AMF0 value filling the rest of the body. The size returned runs from offset to the end of
// the body, which is how the caller steps to the next record.
uint32_t readOneSlot(const BoundedBytes& image, uint32_t offset, std::shared_ptr<Slot>& slot)
{
    std::string name;
    uint32_t nameBytes = 0;
    if (!image.has(offset, 4) || !readName(image, offset + 4, name, nameBytes)) {
        SDK_LOG(NsCommon::LogError,
                "[ServerSharedObject]: Encountered amf deserialization error in ReadOneSlot while reading slot name");
        return 0;
    }
    const uint32_t version = image.u32(offset);
    const uint64_t lengths = uint64_t(offset) + 4 + nameBytes;
    if (!image.has(lengths, 8)) {
        SDK_LOG(NsCommon::LogError, "[ServerSharedObject]: Slot record lengths run past the end in ReadOneSlot");
        return 0;
    }
    const uint32_t rest = image.u32(static_cast<uint32_t>(lengths));
    const uint32_t body = image.u32(static_cast<uint32_t>(lengths + 4));
    // Only the body length decides where the record ends; rest is just compared with it.
    if (uint64_t(rest) != uint64_t(body) + 4) {
        SDK_ASSERT_FAILED();
    }
    const uint64_t bodyStart = lengths + 8;
    std::string again;
    uint32_t againBytes = 0;
    // The againBytes > body test keeps body - againBytes below from wrapping when the second name
    // claims more than the body holds.
    if (!image.has(bodyStart, body) || !readName(image, static_cast<uint32_t>(bodyStart), again, againBytes) ||
        againBytes > body) {
        SDK_LOG(NsCommon::LogError, "[ServerSharedObject]: Encountered amf deserialization error in ReadOneSlot while "
                                    "reading slot name again");
        return 0;
    }
    if (again != name) {
        SDK_ASSERT_FAILED();
    }
    const uint32_t valueBytes = body - againBytes;
    if (valueBytes == 0) {
        SDK_LOG(NsCommon::LogError, "[ServerSharedObject]: Slot record without a value in ReadOneSlot");
        return 0;
    }
    const BoundedBytes valueImage = image.window(bodyStart + againBytes, valueBytes);
    std::shared_ptr<IPropertyValue> parsed;
    // Requiring the reader's count to equal valueBytes rejects both a value that fails to parse
    // and bytes left over after it.
    if (NsAmf::Amf0Reader({}).readValue(valueImage, parsed) != valueBytes) {
        // Stored as it is, such a value would break the Use answer of every client.
        SDK_LOG(NsCommon::LogError, "[ServerSharedObject]: Slot record value is not one AMF0 value in ReadOneSlot");
        return 0;
    }
    // The value bytes are written into a fresh buffer of exactly valueBytes.
    auto value = IByteBuffer::Create(valueBytes, nullptr);
    value->write(reinterpret_cast<const char*>(valueImage.data()), valueBytes);
    slot = std::make_shared<Slot>(name, value, static_cast<int32_t>(version));
    // With the writer's example, bodyStart is offset + 15 for name "a", so a body of 12 returns
    // 27.
    return static_cast<uint32_t>(bodyStart + body - offset);
}

bool readSharedObjectImage(const BoundedBytes& image, const std::string& name, uint32_t& version, TSlots& slots)
{
    std::string stored;
    uint32_t nameBytes = 0;
    // Layout: the marker is at 0, the version at 2, the name at 6, the count right after the name,
    // and the records from 10 + nameBytes. For the name "so", nameBytes is 4, so the count sits at
    // 10 and the first record at 14.
    if (!image.has(0, 6) || !readName(image, 6, stored, nameBytes) || !image.has(6 + nameBytes, 4)) {
        SDK_LOG(NsCommon::LogError, "[ServerSharedObject]: Encountered amf deserialization error in LoadSOFromFile");
        return false;
    }
    if (image.u16(0) != kImageMarker) {
        SDK_ASSERT_FAILED();
    }
    if (stored != name) {
        SDK_ASSERT_FAILED();
    }
    version = image.u32(2);
    const uint32_t count = image.u32(6 + nameBytes);
    uint32_t offset = 10 + nameBytes;
    uint32_t read = 0;
    // Records read before a failing one are kept and the function still returns true; only a
    // header that cannot be read gives false.
    for (; read < count; ++read) {
        std::shared_ptr<Slot> slot;
        const uint32_t used = readOneSlot(image, offset, slot);
        if (used == 0) {
            SDK_LOG(NsCommon::LogError,
                    "[ServerSharedObject]: Encountered amf deserialization error while reading slot in LoadSOFromFile");
            break;
        }
        // Slots are keyed by name, so two records with the same name leave one entry, which the
        // size check below reports.
        slots[slot->m_name] = slot;
        offset += used;
    }
    if (read != count || slots.size() != count) {
        SDK_ASSERT_FAILED();
    }
    return true;
}

} // namespace NsKelCalvane
