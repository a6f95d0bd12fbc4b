// The AMF0 writers. One pass over the value; with an empty buffer the same pass only counts.

#include "Amf0Writer.h"
#include "AmfMarkers.h"
#include "AmfReport.h"

#include "rtmp/Amf.h"

namespace NsKelCalvane::NsAmf {

namespace {

// A Number is a marker byte and the 8-byte double, 9 bytes in all, or 8 without the marker.
void writeNumber(AmfSink& sink, double value, bool withMarker)
{
    if (withMarker) {
        sink.putU8(kMarkerNumber);
    }
    sink.putDouble(value);
}

// True is written as 1 and false as 0, after the optional marker.
void writeBoolean(AmfSink& sink, bool value, bool withMarker)
{
    if (withMarker) {
        sink.putU8(kMarkerBoolean);
    }
    sink.putU8(value ? 1 : 0);
}

// Refuses text larger than kMaxAmfEncodedSize before the size is narrowed to the 32-bit length the
// writers use.
uint32_t checkedLength(const std::string& text)
{
    if (text.size() > kMaxAmfEncodedSize) {
        refuseEncoding("the text is larger than the largest message");
    }
    return static_cast<uint32_t>(text.size());
}

} // namespace

// The 16-bit form has no marker. Refusing above kMaxAmfShortStringLength keeps the prefix equal to
// the byte count; for example, 65536 bytes would otherwise carry the length 0.
void writeAmfShortString(AmfSink& sink, const std::string& text)
{
    if (text.size() > kMaxAmfShortStringLength) {
        refuseEncoding("a key or a string without marker is longer than 65535 bytes");
    }
    sink.putU16(static_cast<uint16_t>(text.size()));
    sink.put(text.data(), static_cast<uint32_t>(text.size()));
}

// Room checks run only when writing into a buffer; they report through the assertion and the write
// still goes on. The ull constants keep the sums in 64 bits. With a marker, text up to
// kMaxAmfShortStringLength bytes uses the short form (3 + length bytes), and longer text uses the
// long form; for example, 70000 bytes take 70005.
void writeAmfString(AmfSink& sink, const std::string& text, bool withMarker)
{
    const uint32_t length = checkedLength(text);
    if (!withMarker) {
        if (!sink.measuring() && sink.room() < 2ull + length) {
            AMF_ASSERT_FAILED();
        }
        writeAmfShortString(sink, text);
        return;
    }
    const bool isLong = length > kMaxAmfShortStringLength;
    if (!sink.measuring() && sink.room() < (isLong ? 5ull : 3ull) + length) {
        AMF_ASSERT_FAILED();
    }
    if (isLong) {
        sink.putU8(kMarkerLongString);
        sink.putU32(length);
    } else {
        sink.putU8(kMarkerString);
        sink.putU16(static_cast<uint16_t>(length));
    }
    sink.put(text.data(), length);
}

namespace {

// Keys use the 16-bit form, each followed by its value, and then the 00 00 09 end sequence that
// the reader's member loop stops at.
void writeMembers(AmfSink& sink, const TAmfObject& members)
{
    for (const auto& [key, value] : members) {
        writeAmfShortString(sink, key);
        writeAmfValue(sink, value);
    }
    static const unsigned char kObjectEnd[3] = {0, 0, 9};
    sink.put(kObjectEnd, 3);
}

// An empty pointer becomes Null, one byte, which the object reader reads back as Null. The sink's
// Nesting covers the marker and every member.
void writeObject(AmfSink& sink, const TAmfObjectPtr& object)
{
    if (!object) {
        sink.putU8(kMarkerNull);
        return;
    }
    AmfSink::Nesting nesting(sink);
    sink.putU8(kMarkerObject);
    writeMembers(sink, *object);
}

// m_count is written as stored, not recounted from the items. Missing items write just the end
// sequence, so count 0 with no items takes 1 + 4 + 3 = 8 bytes.
void writeEcmaArray(AmfSink& sink, const std::shared_ptr<TEcmaArray>& array)
{
    if (!array) {
        sink.putU8(kMarkerNull);
        return;
    }
    AmfSink::Nesting nesting(sink);
    sink.putU8(kMarkerEcmaArray);
    sink.putU32(array->m_count);
    writeMembers(sink, array->m_items ? *array->m_items : TAmfObject{});
}

// As with the ECMA array, the stored count is written as is, but elements carry no keys and no end
// sequence follows. A missing item list writes only the marker and the count.
void writeStrictArray(AmfSink& sink, const std::shared_ptr<TStrictArray>& array)
{
    if (!array) {
        sink.putU8(kMarkerNull);
        return;
    }
    AmfSink::Nesting nesting(sink);
    sink.putU8(kMarkerStrictArray);
    sink.putU32(array->m_count);
    if (array->m_items) {
        for (const auto& element : *array->m_items) {
            writeAmfValue(sink, element);
        }
    }
}

// Eleven bytes: the marker, the int64 time as a double, and the time zone as 16 bits.
void writeDate(AmfSink& sink, const std::shared_ptr<TDate>& date)
{
    if (!date) {
        sink.putU8(kMarkerNull);
        return;
    }
    sink.putU8(kMarkerDate);
    sink.putDouble(static_cast<double>(date->m_time));
    sink.putU16(static_cast<uint16_t>(date->m_timeZone));
}

} // namespace

// Dispatches on the held type. TypeOther is written as an object, the int, float and short kinds
// all widen to Number, and a char is written as a string through toString.
void writeAmfValue(AmfSink& sink, const std::shared_ptr<IPropertyValue>& value)
{
    if (!value) {
        sink.putU8(kMarkerNull);
        return;
    }
    switch (value->getType()) {
    case TypeOther:
        writeObject(sink, getValue<TAmfObjectPtr>(value));
        break;
    case TypeBool:
        writeBoolean(sink, getValue<bool>(value), true);
        break;
    case TypeInt:
        writeNumber(sink, getIntValue(value), true);
        break;
    case TypeDouble:
        writeNumber(sink, getValue<double>(value), true);
        break;
    case TypeFloat:
        writeNumber(sink, getFloatValue(value), true);
        break;
    case TypeShort:
        writeNumber(sink, getShortValue(value), true);
        break;
    case TypeChar:
        writeAmfString(sink, toString(getCharValue(value)), true);
        break;
    case TypeString:
        writeAmfString(sink, getValue<std::string>(value), true);
        break;
    case TypeEcmaArray:
        writeEcmaArray(sink, getValue<std::shared_ptr<TEcmaArray>>(value));
        break;
    case TypeStrictArray:
        writeStrictArray(sink, getValue<std::shared_ptr<TStrictArray>>(value));
        break;
    case TypeDate:
        writeDate(sink, getValue<std::shared_ptr<TDate>>(value));
        break;
    }
}

namespace {

// Each call gets one sink over out; the sink's end position is the byte count the call returns.
template <class Write>
unsigned runWriter(const std::shared_ptr<IByteBuffer>& out, Write&& write)
{
    AmfSink sink(out);
    write(sink);
    return sink.position();
}

} // namespace

// The value overload always writes a marker, whatever the flag says. The int and float overloads
// below widen to double and are written as Number.
unsigned amfSerialize(const std::shared_ptr<IPropertyValue>& value, const std::shared_ptr<IByteBuffer>& out, bool)
{
    return runWriter(out, [&](AmfSink& sink) { writeAmfValue(sink, value); });
}

unsigned amfSerialize(bool value, const std::shared_ptr<IByteBuffer>& out, bool withMarker)
{
    return runWriter(out, [&](AmfSink& sink) { writeBoolean(sink, value, withMarker); });
}

unsigned amfSerialize(double value, const std::shared_ptr<IByteBuffer>& out, bool withMarker)
{
    return runWriter(out, [&](AmfSink& sink) { writeNumber(sink, value, withMarker); });
}

unsigned amfSerialize(int value, const std::shared_ptr<IByteBuffer>& out, bool withMarker)
{
    return amfSerialize(static_cast<double>(value), out, withMarker);
}

unsigned amfSerialize(float value, const std::shared_ptr<IByteBuffer>& out, bool withMarker)
{
    return amfSerialize(static_cast<double>(value), out, withMarker);
}

// A short is written as a bare 16-bit field, never with a marker and never as a Number, unlike a
// short held in a property value.
unsigned amfSerialize(short value, const std::shared_ptr<IByteBuffer>& out, bool)
{
    return runWriter(out, [&](AmfSink& sink) { sink.putU16(static_cast<uint16_t>(value)); });
}

unsigned amfSerialize(char value, const std::shared_ptr<IByteBuffer>& out, bool withMarker)
{
    return amfSerialize(toString(value), out, withMarker);
}

unsigned amfSerialize(const std::string& value, const std::shared_ptr<IByteBuffer>& out, bool withMarker)
{
    return runWriter(out, [&](AmfSink& sink) { writeAmfString(sink, value, withMarker); });
}

// A null pointer is written as the empty string.
unsigned amfSerialize(const char* value, const std::shared_ptr<IByteBuffer>& out, bool withMarker)
{
    return amfSerialize(std::string(value ? value : ""), out, withMarker);
}

// The date, array and object overloads ignore the flag and always carry their marker, with Null
// for an empty pointer.
unsigned amfSerialize(const std::shared_ptr<TDate>& value, const std::shared_ptr<IByteBuffer>& out, bool)
{
    return runWriter(out, [&](AmfSink& sink) { writeDate(sink, value); });
}

unsigned amfSerialize(const std::shared_ptr<TStrictArray>& value, const std::shared_ptr<IByteBuffer>& out, bool)
{
    return runWriter(out, [&](AmfSink& sink) { writeStrictArray(sink, value); });
}

unsigned amfSerialize(const std::shared_ptr<TEcmaArray>& value, const std::shared_ptr<IByteBuffer>& out, bool)
{
    return runWriter(out, [&](AmfSink& sink) { writeEcmaArray(sink, value); });
}

unsigned amfSerialize(const TAmfObjectPtr& value, const std::shared_ptr<IByteBuffer>& out, bool)
{
    return runWriter(out, [&](AmfSink& sink) { writeObject(sink, value); });
}

} // namespace NsKelCalvane::NsAmf
