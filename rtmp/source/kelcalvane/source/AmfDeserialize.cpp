// The exported readers: each reads the unread bytes of its buffer in place (or a single copy
// when they are spread over several chunks) with the readers over bounded bytes.

#include "Amf0Reader.h"
#include "Amf3Reader.h"
#include "BoundedBytes.h"

#include "rtmp/Amf.h"

namespace NsKelCalvane::NsAmf {

// Of these readers, only the value reader catches exceptions. Bytes that run out, or any other
// throw from the reader, become kAmfFailure with `out` reset. The other overloads let the
// exception reach their caller.
unsigned amfDeserialize(const std::shared_ptr<IByteBuffer>& in, std::shared_ptr<IPropertyValue>& out, bool,
                        TReferenceTablePtr table)
{
    try {
        BufferBytes bytes(in);
        Amf0Reader reader(std::move(table));
        return reader.readValue(bytes.bytes(), out);
    } catch (...) {
        out.reset();
        return kAmfFailure;
    }
}

unsigned amfDeserialize(const std::shared_ptr<IByteBuffer>& in, TAmfObjectPtr& out, bool withMarker,
                        TReferenceTablePtr table)
{
    BufferBytes bytes(in);
    Amf0Reader reader(std::move(table));
    return reader.readObject(bytes.bytes(), out, withMarker);
}

unsigned amfDeserialize(const std::shared_ptr<IByteBuffer>& in, std::shared_ptr<TEcmaArray>& out, bool withMarker,
                        TReferenceTablePtr table)
{
    BufferBytes bytes(in);
    Amf0Reader reader(std::move(table));
    return reader.readEcmaArray(bytes.bytes(), out, withMarker);
}

unsigned amfDeserialize(const std::shared_ptr<IByteBuffer>& in, std::shared_ptr<TStrictArray>& out,
                        bool withMarker, TReferenceTablePtr table)
{
    BufferBytes bytes(in);
    Amf0Reader reader(std::move(table));
    return reader.readStrictArray(bytes.bytes(), out, withMarker);
}

unsigned amfDeserialize(const std::shared_ptr<IByteBuffer>& in, std::shared_ptr<TDate>& out, bool withMarker)
{
    BufferBytes bytes(in);
    return Amf0Reader::readDate(bytes.bytes(), out, withMarker);
}

unsigned amfDeserialize(const std::shared_ptr<IByteBuffer>& in, bool& out, bool withMarker)
{
    BufferBytes bytes(in);
    return readAmfBoolean(bytes.bytes(), out, withMarker);
}

unsigned amfDeserialize(const std::shared_ptr<IByteBuffer>& in, double& out, bool withMarker)
{
    BufferBytes bytes(in);
    return readAmfNumber(bytes.bytes(), out, withMarker);
}

namespace {

// A Number converted to another type; on failure `out` keeps its value.
template <class T, class Convert>
unsigned readConvertedNumber(const std::shared_ptr<IByteBuffer>& in, T& out, bool withMarker, Convert convert)
{
    // The Number is read into a local, so `out` is written only after a successful read.
    double number = 0;
    const unsigned count = amfDeserialize(in, number, withMarker);
    if (count != kAmfFailure) {
        out = convert(number);
    }
    return count;
}

} // namespace

// On failure `out` keeps its old value. Otherwise it gets the Number as converted by
// wireDoubleToInt32.
unsigned amfDeserialize(const std::shared_ptr<IByteBuffer>& in, int& out, bool withMarker)
{
    return readConvertedNumber(in, out, withMarker, NsCommon::NsNumeric::wireDoubleToInt32);
}

unsigned amfDeserialize(const std::shared_ptr<IByteBuffer>& in, float& out, bool withMarker)
{
    return readConvertedNumber(in, out, withMarker, NsCommon::NsNumeric::doubleToFloat);
}

// Two big-endian bytes are read with no marker, whatever the flag says. The call throws when fewer
// than two bytes are unread. For example, bytes FF FE give 65534, which casts to -2.
unsigned amfDeserialize(const std::shared_ptr<IByteBuffer>& in, short& out, bool)
{
    BufferBytes bytes(in);
    out = static_cast<short>(bytes.bytes().u16(0));
    return 2;
}

unsigned amfDeserialize(const std::shared_ptr<IByteBuffer>& in, std::string& out, bool withMarker)
{
    BufferBytes bytes(in);
    return readAmfString(bytes.bytes(), out, withMarker);
}

unsigned amfDeserialize(const std::shared_ptr<IByteBuffer>& in, char& out, bool withMarker)
{
    std::string text;
    const unsigned count = amfDeserialize(in, text, withMarker);
    if (count != kAmfFailure) {
        // An empty string gives '\0' and a longer one gives its first byte. The returned count
        // still covers the whole encoded string.
        out = text.empty() ? '\0' : text[0];
    }
    return count;
}

bool isAmfString(const std::shared_ptr<IByteBuffer>& in)
{
    // A null or empty buffer is never taken for a string.
    if (!in || in->getSize() == 0) {
        return false;
    }
    const auto marker = static_cast<unsigned char>(*in->at(0));
    // Only the two string markers count: 2 (String) and 12 (LongString).
    return marker == 2 || marker == 12;
}

unsigned amf3Deserialize(const std::shared_ptr<IByteBuffer>& in, std::shared_ptr<IPropertyValue>& out)
{
    BufferBytes bytes(in);
    // The top-level value starts at depth 0, since it sits in no container of the caller's.
    unsigned depth = 0;
    Amf3Result result = readAmf3Value(bytes.bytes(), depth);
    out = std::move(result.value);
    // The failed flag is not passed on: a failed read shows only as an empty `out`, with
    // result.consumed returned as it is.
    return result.consumed;
}

} // namespace NsKelCalvane::NsAmf
