/*
 * Decodes AMF0 from bounded bytes into property values. Stateless typed readers handle numbers,
 * booleans and strings. Amf0Reader::readValue dispatches on the marker byte, recursing through
 * readMembers and the container readers, and hands the AMF3 switch marker to readAmf3Value with
 * the same depth counter. Objects, both array kinds and dates are appended to the reference table
 * only once complete, so table indices follow the order in which they finish. Depth overflow,
 * unsupported markers and wrong-marker results become exceptions, which readValue turns into
 * kAmfFailure and an empty result.
 */
#include "Amf0Reader.h"

#include "Amf3Reader.h"
#include "AmfMarkers.h"
#include "AmfReport.h"

#include "rtmp/Logger.h"

namespace NsKelCalvane::NsAmf {

namespace {

const char* const kObjectError = "[amf]: Encountered error in amf deserialization while parsing object type";
const char* const kArrayError = "[amf]: Encountered error in amf deserialization while parsing array type";
const char* const kStrictArrayError =
    "[amf]: Encountered error in amf deserialization while parsing strictArray type";

// Shared failure path of the typed readers: it reports the assertion, logs the text and returns
// kAmfFailure, so a caller can return its result directly.
unsigned wrongMarker(const char* text)
{
    AMF_ASSERT_FAILED();
    SDK_LOG(NsCommon::LogError, "%s", text);
    return kAmfFailure;
}

// The marker check of the typed readers: 0 consumed without marker, 1 with the right one.
bool markerIs(const BoundedBytes& in, bool withMarker, uint8_t expected)
{
    return !withMarker || in.u8(0) == expected;
}

// Only a marked read can see Null. It lets the container and date readers accept Null as a
// one-byte value that leaves out unchanged.
bool isNullMarker(const BoundedBytes& in, bool withMarker)
{
    return withMarker && in.u8(0) == kMarkerNull;
}

} // namespace

// The value is an 8-byte double after an optional marker, so 9 bytes are consumed with the marker
// and 8 without.
unsigned readAmfNumber(const BoundedBytes& in, double& out, bool withMarker)
{
    if (!markerIs(in, withMarker, kMarkerNumber)) {
        return wrongMarker("[amf]: Encountered amf type other than Number type in amf deserialization");
    }
    const uint32_t start = withMarker ? 1 : 0;
    out = in.f64(start);
    return start + 8;
}

// Any nonzero byte is true. This takes 2 bytes with the marker and 1 without.
unsigned readAmfBoolean(const BoundedBytes& in, bool& out, bool withMarker)
{
    if (!markerIs(in, withMarker, kMarkerBoolean)) {
        return wrongMarker("[amf]: Encountered amf type other than Boolean type in amf deserialization");
    }
    const uint32_t start = withMarker ? 1 : 0;
    out = in.u8(start) != 0;
    return start + 1;
}

// Without a marker the length is always 16-bit; with a marker, the marker picks a 16-bit or 32-bit
// length. Example: marker String, length 5 and "hello" give start 3 and a return of 8, while a
// long string of 70000 bytes returns 5 + 70000.
unsigned readAmfString(const BoundedBytes& in, std::string& out, bool withMarker)
{
    uint32_t start = 0;
    uint32_t length = 0;
    if (!withMarker) {
        length = in.u16(0);
        start = 2;
    } else if (in.u8(0) == kMarkerString) {
        length = in.u16(1);
        start = 3;
    } else if (in.u8(0) == kMarkerLongString) {
        length = in.u32(1);
        start = 5;
    } else {
        return wrongMarker("[amf]: Encountered amf type other than String/Long String type in amf deserialization");
    }
    out = in.text(start, length);
    return start + length;
}

// Scope guard on the reader's depth. It refuses entry at kMaxAmfDepth by throwing, before
// incrementing. Its destructor undoes the increment even when a nested read throws, so the counter
// is back where it was after every container.
class Amf0Reader::Nesting {
public:
    explicit Nesting(Amf0Reader& reader) : m_reader(reader)
    {
        if (m_reader.m_depth >= kMaxAmfDepth) {
            SDK_LOG(NsCommon::LogError, "[amf]: Encountered nesting deeper than %u levels in amf deserialization",
                    kMaxAmfDepth);
            throw Exception(kAmfNestedFailure);
        }
        ++m_reader.m_depth;
    }
    ~Nesting() { --m_reader.m_depth; }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;

private:
    Amf0Reader& m_reader;
};

// A table passed in is shared, so references can resolve to values read by other readers using the
// same table.
Amf0Reader::Amf0Reader(TReferenceTablePtr table)
    : m_table(table ? std::move(table) : std::make_shared<TReferenceTable>())
{
}

// Any exception from the depth guard, an unsupported marker or a failed typed read becomes
// kAmfFailure, with out emptied.
unsigned Amf0Reader::readValue(const BoundedBytes& in, std::shared_ptr<IPropertyValue>& out)
{
    try {
        return readValueOrThrow(in, out);
    } catch (...) {
        out.reset();
        return kAmfFailure;
    }
}

unsigned Amf0Reader::readValueOrThrow(const BoundedBytes& in, std::shared_ptr<IPropertyValue>& out)
{
    // A typed reader's failure fails the value, like any exception below.
    const auto checked = [](unsigned count) {
        if (count == kAmfFailure) {
            throw Exception(kAmfNestedFailure);
        }
        return count;
    };
    const auto marker = static_cast<int8_t>(in.u8(0));
    switch (marker) {
    case kMarkerNumber: {
        double number = 0;
        const unsigned count = checked(readAmfNumber(in, number, true));
        out = makePropertyValue(number);
        return count;
    }
    case kMarkerBoolean: {
        bool flag = false;
        const unsigned count = checked(readAmfBoolean(in, flag, true));
        out = makePropertyValue(flag);
        return count;
    }
    case kMarkerString:
    case kMarkerLongString: {
        std::string text;
        const unsigned count = checked(readAmfString(in, text, true));
        out = makePropertyValue(std::move(text));
        return count;
    }
    // The container enters the reference table only after its members are read, so nested
    // containers get the lower indices.
    case kMarkerObject: {
        TAmfObjectPtr object;
        const unsigned count = checked(readObject(in, object, true));
        out = makePropertyValue(object);
        m_table->push_back(out);
        return count;
    }
    // Null and Undefined both yield an empty value and consume one byte.
    case kMarkerNull:
    case kMarkerUndefined:
        out.reset();
        return 1;
    // The marker plus a 16-bit table index take 3 bytes. An index past the table leaves out as the
    // caller passed it.
    case kMarkerReference: {
        const uint16_t index = in.u16(1);
        if (index < m_table->size()) {
            out = (*m_table)[index];
        }
        return 3;
    }
    case kMarkerEcmaArray: {
        std::shared_ptr<TEcmaArray> array;
        const unsigned count = checked(readEcmaArray(in, array, true));
        out = makePropertyValue(array);
        m_table->push_back(out);
        return count;
    }
    case kMarkerStrictArray: {
        std::shared_ptr<TStrictArray> array;
        const unsigned count = checked(readStrictArray(in, array, true));
        out = makePropertyValue(array);
        m_table->push_back(out);
        return count;
    }
    case kMarkerDate: {
        std::shared_ptr<TDate> date;
        const unsigned count = checked(readDate(in, date, true));
        out = makePropertyValue(date);
        m_table->push_back(out);
        return count;
    }
    // The AMF3 reader starts after the marker and shares m_depth, so nesting across both encodings
    // counts against one limit. Its consumed count excludes the marker, hence + 1.
    case kMarkerAmf3: {
        const Amf3Result value = readAmf3Value(in.from(1), m_depth);
        if (value.failed) {
            throw Exception(kAmfNestedFailure);
        }
        out = value.value;
        return value.consumed + 1;
    }
    default:
        SDK_LOG(NsCommon::LogError, "[amf]: Encountered unsupported amf type <%d> while amf deserialization",
                static_cast<int>(marker));
        AMF_ASSERT_FAILED();
        throw Exception(kAmfUnsupportedType);
    }
}

// Each member is a key with a 16-bit length followed by a value. The loop ends at the 00 00 09 end
// sequence, whose bytes are counted, or when the bytes run out. The object is created on the first
// member only, so a member list that is empty leaves out untouched. The return value is the
// absolute position. Example: offset 1, key "a" (3 bytes), a Number (9 bytes) and the end (3
// bytes) return 16.
unsigned Amf0Reader::readMembers(const BoundedBytes& in, uint32_t offset, TAmfObjectPtr& out, const char* errorText)
{
    uint32_t position = offset;
    while (position < in.size()) {
        // The has check guards the three-byte look-ahead, so a tail shorter than three bytes is
        // read as a key rather than matched as the end.
        if (in.has(position, 3) && in.u8(position) == 0 && in.u8(position + 1) == 0 && in.u8(position + 2) == 9) {
            position += 3;
            break;
        }
        std::string key;
        position += readAmfString(in.from(position), key, false);
        std::shared_ptr<IPropertyValue> value;
        const unsigned count = readValue(in.from(position), value);
        if (count == kAmfFailure) {
            SDK_LOG(NsCommon::LogError, "%s", errorText);
            out.reset();
            return kAmfFailure;
        }
        if (!out) {
            out = std::make_shared<TAmfObject>();
        }
        out->emplace_back(std::move(key), std::move(value));
        position += count;
    }
    return position;
}

// Nesting is entered only after the marker checks, so Null and wrong markers never count toward
// depth.
unsigned Amf0Reader::readObject(const BoundedBytes& in, TAmfObjectPtr& out, bool withMarker)
{
    if (isNullMarker(in, withMarker)) {
        return 1;
    }
    if (!markerIs(in, withMarker, kMarkerObject)) {
        return wrongMarker("[amf]: Encountered amf type other than Object type in amf deserialization");
    }
    Nesting nesting(*this);
    return readMembers(in, withMarker ? 1 : 0, out, kObjectError);
}

// The 32-bit count is stored as read and never compared with the members found; members run to the
// end sequence as in an object. Example: marker, count 0 and 00 00 09 consume 8 bytes.
unsigned Amf0Reader::readEcmaArray(const BoundedBytes& in, std::shared_ptr<TEcmaArray>& out, bool withMarker)
{
    if (isNullMarker(in, withMarker)) {
        return 1;
    }
    if (!markerIs(in, withMarker, kMarkerEcmaArray)) {
        return wrongMarker("[amf]: Encountered amf type other than Array type in amf deserialization");
    }
    Nesting nesting(*this);
    const uint32_t start = withMarker ? 1 : 0;
    auto array = std::make_shared<TEcmaArray>();
    array->m_count = in.u32(start);
    out = array;
    const unsigned count = readMembers(in, start + 4, array->m_items, kArrayError);
    if (count == kAmfFailure) {
        out.reset();
        return kAmfFailure;
    }
    // readMembers creates the list only on a first member, so an array without members still gets
    // an empty list here.
    if (!array->m_items) {
        array->m_items = std::make_shared<TAmfObject>();
    }
    return count;
}

// Elements are plain values without keys, exactly m_count of them, with no end sequence. The
// return value is start + 4 plus their sizes.
unsigned Amf0Reader::readStrictArray(const BoundedBytes& in, std::shared_ptr<TStrictArray>& out, bool withMarker)
{
    if (isNullMarker(in, withMarker)) {
        return 1;
    }
    if (!markerIs(in, withMarker, kMarkerStrictArray)) {
        return wrongMarker("[amf]: Encountered amf type other than StrictArray type in amf deserialization");
    }
    Nesting nesting(*this);
    const uint32_t start = withMarker ? 1 : 0;
    auto array = std::make_shared<TStrictArray>();
    array->m_count = in.u32(start);
    out = array;
    uint32_t position = start + 4;
    // Every element takes at least one byte, so the loop is bounded by the bytes, not the count.
    for (uint32_t i = 0; i < array->m_count; ++i) {
        std::shared_ptr<IPropertyValue> element;
        const unsigned count = readValue(in.from(position), element);
        if (count == kAmfFailure) {
            SDK_LOG(NsCommon::LogError, "%s", kStrictArrayError);
            out.reset();
            return kAmfFailure;
        }
        array->m_items->push_back(std::move(element));
        position += count;
    }
    return position;
}

// A date holds no values, so no Nesting is used. The 8-byte double goes through doubleToInt64,
// then a 16-bit time zone is read as signed. This takes 11 bytes with the marker.
unsigned Amf0Reader::readDate(const BoundedBytes& in, std::shared_ptr<TDate>& out, bool withMarker)
{
    if (isNullMarker(in, withMarker)) {
        return 1;
    }
    if (!markerIs(in, withMarker, kMarkerDate)) {
        return wrongMarker("[amf]: Encountered amf type other than Date type in amf deserialization");
    }
    const uint32_t start = withMarker ? 1 : 0;
    auto date = std::make_shared<TDate>();
    out = date;
    date->m_time = NsCommon::NsNumeric::doubleToInt64(in.f64(start));
    date->m_timeZone = static_cast<int16_t>(in.u16(start + 8));
    return start + 10;
}

} // namespace NsKelCalvane::NsAmf
