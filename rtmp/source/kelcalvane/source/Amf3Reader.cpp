/*
 * Decodes one AMF3 value, reached from the AMF0 switch marker, into the same property value types
 * the AMF0 reader builds. readAmf3Value runs a fresh Amf3Reader per call, which holds the cursor,
 * the string, object and traits reference tables, and a sticky failure flag. The depth counter is
 * the caller's, so both encodings count toward one nesting limit. Low-level reads check the flag
 * and the bounds first, so after a failure the cursor stops, and any value read is dropped. Arrays
 * become ECMA arrays, objects become member lists, and integers become 32-bit ints.
 */
#include "Amf3Reader.h"

#include "rtmp/Amf.h"
#include "rtmp/AmfValues.h"
#include "rtmp/Logger.h"

#include <string>
#include <vector>

namespace NsKelCalvane::NsAmf {

namespace {

enum : uint8_t {
    kAmf3Undefined = 0x00,
    kAmf3Null = 0x01,
    kAmf3False = 0x02,
    kAmf3True = 0x03,
    kAmf3Integer = 0x04,
    kAmf3Double = 0x05,
    kAmf3String = 0x06,
    kAmf3Date = 0x08,
    kAmf3Array = 0x09,
    kAmf3Object = 0x0A,
    kAmf3ByteArray = 0x0C,
};

// The report places of the two shapes this reader does not decode.
constexpr int kByteArrayReportLine = 451;
constexpr int kExternalizableReportLine = 407;

// Stored in m_traits so that a traits reference reuses the dynamic flag and sealed names of an
// earlier object.
struct Traits {
    bool dynamic = false;
    std::vector<std::string> sealedNames;
};

class Amf3Reader {
public:
    Amf3Reader(const BoundedBytes& in, unsigned& depth) : m_in(in), m_depth(depth) {}

    std::shared_ptr<IPropertyValue> readValue();
    uint32_t position() const { return m_position; }
    bool failed() const { return m_failed; }

private:
    // Unlike the AMF0 guard, this one never throws. At the limit it sets the failure flag and
    // reports not entered, and the destructor only undoes an increment it made.
    class Nesting {
    public:
        explicit Nesting(Amf3Reader& reader) : m_reader(reader)
        {
            m_entered = m_reader.m_depth < kMaxAmfDepth;
            if (m_entered) {
                ++m_reader.m_depth;
            } else {
                SDK_LOG(NsCommon::LogError, "[amf3]: Encountered nesting deeper than %u levels", kMaxAmfDepth);
                m_reader.m_failed = true;
            }
        }
        ~Nesting()
        {
            if (m_entered) {
                --m_reader.m_depth;
            }
        }
        Nesting(const Nesting&) = delete;
        Nesting& operator=(const Nesting&) = delete;
        bool entered() const { return m_entered; }

    private:
        Amf3Reader& m_reader;
        bool m_entered = false;
    };

    bool readByte(uint8_t& byte);
    uint32_t readU29();
    double readDouble();
    std::string readString();
    std::shared_ptr<IPropertyValue> readDate();
    std::shared_ptr<IPropertyValue> readArray();
    std::shared_ptr<IPropertyValue> readObject();
    // The finished value of a reference, when it exists and is of the kind the marker promised.
    std::shared_ptr<IPropertyValue> objectReference(uint32_t header, EPropertyType kind);
    bool readTraits(uint32_t header, Traits& traits);
    void readDynamicMembers(TAmfObject& members);

    BoundedBytes m_in;
    unsigned& m_depth;
    uint32_t m_position = 0;
    // Text copied out of the string and traits tables: references repeat stored strings, so a
    // small input could otherwise expand into gigabytes.
    bool spend(size_t bytes);

    bool m_failed = false;
    uint64_t m_copiedText = 0;
    std::vector<std::string> m_strings;
    std::vector<std::shared_ptr<IPropertyValue>> m_objects;
    std::vector<Traits> m_traits;
};

// Failure is sticky: once it is set, every later read fails without moving the cursor.
bool Amf3Reader::readByte(uint8_t& byte)
{
    if (m_failed || !m_in.has(m_position, 1)) {
        m_failed = true;
        return false;
    }
    byte = m_in.u8(m_position++);
    return true;
}

// Up to three bytes carry 7 bits each while the high bit is set, and a fourth byte adds all 8
// bits, for 29 bits at most. Example: 0x81 0x00 gives (1 << 7) | 0 = 128. A cut-off read returns 0
// with the failure flag set.
uint32_t Amf3Reader::readU29()
{
    uint32_t value = 0;
    uint8_t byte = 0;
    for (int taken = 0; taken < 3; ++taken) {
        if (!readByte(byte)) {
            return 0;
        }
        if ((byte & 0x80) == 0) {
            return (value << 7) | byte;
        }
        value = (value << 7) | (byte & 0x7F);
    }
    if (!readByte(byte)) {
        return 0;
    }
    return (value << 8) | byte;
}

double Amf3Reader::readDouble()
{
    if (m_failed || !m_in.has(m_position, 8)) {
        m_failed = true;
        return 0.0;
    }
    const double value = m_in.f64(m_position);
    m_position += 8;
    return value;
}

// The total is cumulative over the whole call and is charged only for text copied from the tables,
// since inline text is already bounded by the input.
bool Amf3Reader::spend(size_t bytes)
{
    m_copiedText += bytes;
    if (m_copiedText > kMaxAmfEncodedSize) {
        SDK_LOG(NsCommon::LogError, "[amf3]: Encountered text expanding beyond %llu bytes",
                static_cast<unsigned long long>(kMaxAmfEncodedSize));
        m_failed = true;
    }
    return !m_failed;
}

// A low header bit of 0 is a reference at index header >> 1, and 1 is inline text of length header
// >> 1; for example, 0x0B is 5 inline bytes and 0x04 is reference 2. Empty inline text is not
// stored. An unknown index gives an empty string without failing, which a member loop reads as its
// end.
std::string Amf3Reader::readString()
{
    const uint32_t header = readU29();
    if (m_failed) {
        return {};
    }
    if ((header & 1) == 0) {
        const uint32_t index = header >> 1;
        if (index >= m_strings.size() || !spend(m_strings[index].size())) {
            return std::string();
        }
        return m_strings[index];
    }
    const uint32_t length = header >> 1;
    if (length == 0) {
        return {};
    }
    if (!m_in.has(m_position, length)) {
        m_failed = true;
        return {};
    }
    std::string text = m_in.text(m_position, length);
    m_position += length;
    m_strings.push_back(text);
    return text;
}

// A slot that is still empty because its container is being read gives no value, as do an index
// past the table and a value of another kind.
std::shared_ptr<IPropertyValue> Amf3Reader::objectReference(uint32_t header, EPropertyType kind)
{
    const uint32_t index = header >> 1;
    if (index >= m_objects.size() || !m_objects[index] || m_objects[index]->getType() != kind) {
        return nullptr;
    }
    return m_objects[index];
}

// An inline date is a double of milliseconds and m_timeZone is not set here. The date joins the
// object table for later references.
std::shared_ptr<IPropertyValue> Amf3Reader::readDate()
{
    const uint32_t header = readU29();
    if (m_failed) {
        return nullptr;
    }
    if ((header & 1) == 0) {
        return objectReference(header, TypeDate);
    }
    const double milliseconds = readDouble();
    if (m_failed) {
        return nullptr;
    }
    auto date = std::make_shared<TDate>();
    date->m_time = NsCommon::NsNumeric::doubleToInt64(milliseconds);
    std::shared_ptr<IPropertyValue> value = makePropertyValue(date);
    m_objects.push_back(value);
    return value;
}

// The object slot is reserved before any member is read, so nested values get later indices, in
// the order the input's references count them. Keyed members come first, up to an empty key, then
// denseCount values named _1, _2 and so on. Example: header 0x05, empty key 0x01 and two values
// yield _1 and _2 with m_count 2.
std::shared_ptr<IPropertyValue> Amf3Reader::readArray()
{
    const uint32_t header = readU29();
    if (m_failed) {
        return nullptr;
    }
    if ((header & 1) == 0) {
        return objectReference(header, TypeEcmaArray);
    }
    Nesting nesting(*this);
    if (!nesting.entered()) {
        return nullptr;
    }
    const uint32_t denseCount = header >> 1;
    const size_t index = m_objects.size();
    m_objects.emplace_back();
    auto array = std::make_shared<TEcmaArray>();
    for (std::string key = readString(); !m_failed && !key.empty(); key = readString()) {
        auto value = readValue();
        array->m_items->emplace_back(std::move(key), std::move(value));
    }
    // Every value takes at least its marker byte, so the bytes bound this loop, not the count.
    for (uint32_t n = 1; n <= denseCount && !m_failed; ++n) {
        auto value = readValue();
        if (m_failed) {
            break;
        }
        std::string name("_");
        name += std::to_string(n);
        array->m_items->emplace_back(std::move(name), std::move(value));
    }
    if (m_failed) {
        return nullptr;
    }
    array->m_count = static_cast<uint32_t>(array->m_items->size());
    m_objects[index] = makePropertyValue(array);
    return m_objects[index];
}

// A clear header bit 1 is a traits reference at index header >> 2, and the copied sealed names are
// charged to spend. Otherwise bit 2 marks externalizable (reported, with no names read), bit 3
// marks dynamic, and header >> 4 is the sealed count. Example: 0x0B is inline traits, dynamic,
// with no sealed names.
bool Amf3Reader::readTraits(uint32_t header, Traits& traits)
{
    if ((header & 2) == 0) {
        const uint32_t index = header >> 2;
        if (index >= m_traits.size()) {
            SDK_LOG(NsCommon::LogError, "[amf3]: Encountered a reference to unknown traits");
            m_failed = true;
            return false;
        }
        traits = m_traits[index];
        for (const auto& name : traits.sealedNames) {
            if (!spend(name.size())) {
                return false;
            }
        }
        return true;
    }
    const bool externalizable = (header & 4) != 0;
    if (externalizable) {
        NsCommon::assertFailed("amf3", kExternalizableReportLine);
    }
    readString();  // the class name: kept in the string table only
    if (!externalizable) {
        traits.dynamic = (header & 8) != 0;
        const uint32_t sealedCount = header >> 4;
        for (uint32_t i = 0; i < sealedCount && !m_failed; ++i) {
            traits.sealedNames.push_back(readString());
        }
    }
    m_traits.push_back(traits);
    return !m_failed;
}

// An empty key or a failure ends the list. A failed value is still appended, but readObject then
// returns no object.
void Amf3Reader::readDynamicMembers(TAmfObject& members)
{
    for (std::string key = readString(); !m_failed && !key.empty(); key = readString()) {
        auto value = readValue();
        members.emplace_back(std::move(key), std::move(value));
    }
}

// The order is traits, then the reserved object slot, then one value per sealed name in traits
// order, then the dynamic members. Sealed names are charged to spend because each is copied into
// the members.
std::shared_ptr<IPropertyValue> Amf3Reader::readObject()
{
    const uint32_t header = readU29();
    if (m_failed) {
        return nullptr;
    }
    if ((header & 1) == 0) {
        return objectReference(header, TypeOther);
    }
    Nesting nesting(*this);
    if (!nesting.entered()) {
        return nullptr;
    }
    Traits traits;
    if (!readTraits(header, traits)) {
        return nullptr;
    }
    const size_t index = m_objects.size();
    m_objects.emplace_back();
    auto members = std::make_shared<TAmfObject>();
    for (const auto& name : traits.sealedNames) {
        auto value = readValue();
        if (m_failed || !spend(name.size())) {
            return nullptr;
        }
        members->emplace_back(name, std::move(value));
    }
    if (traits.dynamic) {
        readDynamicMembers(*members);
    }
    if (m_failed) {
        return nullptr;
    }
    m_objects[index] = makePropertyValue(members);
    return m_objects[index];
}

// Reads one marker byte and then the value. Any failed step gives an empty value and leaves the
// flag set for readAmf3Value.
std::shared_ptr<IPropertyValue> Amf3Reader::readValue()
{
    uint8_t marker = 0;
    if (!readByte(marker)) {
        return nullptr;
    }
    switch (marker) {
    case kAmf3False:
    case kAmf3True:
        return makePropertyValue(marker == kAmf3True);
    case kAmf3Integer: {
        // Example: raw 0x1FFFFFFF has bit 28 set and becomes -1, while raw 0x0FFFFFFF stays
        // 268435455.
        const uint32_t raw = readU29();
        // Sign-extended from bit 28.
        const int32_t value = (raw & 0x10000000u) ? static_cast<int32_t>(raw) - 0x20000000 : static_cast<int32_t>(raw);
        return m_failed ? nullptr : makePropertyValue(value);
    }
    case kAmf3Double: {
        const double value = readDouble();
        return m_failed ? nullptr : makePropertyValue(value);
    }
    case kAmf3String: {
        std::string text = readString();
        return m_failed ? nullptr : makePropertyValue(std::move(text));
    }
    case kAmf3Date:
        return readDate();
    case kAmf3Array:
        return readArray();
    case kAmf3Object:
        return readObject();
    // A byte array is reported and gives no value, without setting the failure flag.
    case kAmf3ByteArray:
        NsCommon::assertFailed("amf3", kByteArrayReportLine);
        return nullptr;
    case kAmf3Undefined:
    case kAmf3Null:
    default:
        // XML, vectors and dictionaries are not read: no value, and their bytes stay unread.
        return nullptr;
    }
}

} // namespace

// consumed is the cursor position even on failure, and the AMF0 caller adds 1 for its own marker.
Amf3Result readAmf3Value(const BoundedBytes& in, unsigned& depth)
{
    Amf3Reader reader(in, depth);
    Amf3Result result;
    result.value = reader.readValue();
    result.failed = reader.failed();
    result.consumed = reader.position();
    if (result.failed) {
        result.value.reset();
    }
    return result;
}

} // namespace NsKelCalvane::NsAmf
