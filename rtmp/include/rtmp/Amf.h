#pragma once
// The AMF0 codec (writers and readers, one overload per value type) and the AMF3 reader that
// the AMF0 value reader hands marker 0x11 to.
//
// Every operation addresses its buffer from offset 0; a later position is reached through a
// view. Writers return the bytes written and only measure when `out` is empty; readers return
// the bytes consumed or kAmfFailure.

#include "AmfValues.h"
#include "ByteBuffer.h"
#include "ErrorCodes.h"
#include "File.h"
#include "PropertyValue.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace NsKelCalvane::NsAmf {

using NsKelCommon::NsAmf::TAmfObject;
using NsKelCommon::NsAmf::TDate;
using NsKelCommon::NsAmf::TEcmaArray;
using NsKelCommon::NsAmf::TStrictArray;
using TAmfObjectPtr = std::shared_ptr<TAmfObject>;

// The values already read in one encoded sequence that an AMF0 Reference can point to.
using TReferenceTable = std::vector<std::shared_ptr<IPropertyValue>>;
using TReferenceTablePtr = std::shared_ptr<TReferenceTable>;

inline constexpr unsigned kAmfFailure = 0xFFFFFFFFu;

// Containers nested deeper than this fail the read (AMF0 and AMF3 count together) or the write.
inline constexpr unsigned kMaxAmfDepth = 128;

// No encoding may grow beyond the largest RTMP message. A value that shares containers through
// references is written in full at every place, so this also bounds what a small message full
// of references can expand to.
inline constexpr uint64_t kMaxAmfEncodedSize = 0xFFFFFF;

// Longest key or marker-less string: their length field has 16 bits on every reader.
inline constexpr uint32_t kMaxAmfShortStringLength = 0xFFFF;

// Exception codes of the codec.
// A reader met an unsupported marker (caught).
inline constexpr int kAmfUnsupportedType = NsCommon::kErrorAmfUnsupportedType;
// A writer refused a value: see the limits above.
inline constexpr int kAmfUnencodable = NsCommon::kErrorAmfUnencodable;
// A nested value failed (caught).
inline constexpr int kAmfNestedFailure = NsCommon::kErrorAmfNestedFailure;

// ---- Writers ------------------------------------------------------------------------------
// Failures pass to the caller: Exception(0) when `out` is too small (the bytes already written
// stay written), Exception(kAmfUnencodable) for a key or marker-less string over 65535 bytes,
// nesting deeper than kMaxAmfDepth or an encoding larger than kMaxAmfEncodedSize (also when
// measuring), and "Out of Memory".

// By the value's held type; an empty pointer is Null. Markers are always written.
unsigned amfSerialize(const std::shared_ptr<IPropertyValue>& value, const std::shared_ptr<IByteBuffer>& out,
                      bool withMarker = true);
unsigned amfSerialize(bool value, const std::shared_ptr<IByteBuffer>& out, bool withMarker);
unsigned amfSerialize(double value, const std::shared_ptr<IByteBuffer>& out, bool withMarker);
unsigned amfSerialize(int value, const std::shared_ptr<IByteBuffer>& out, bool withMarker);
unsigned amfSerialize(float value, const std::shared_ptr<IByteBuffer>& out, bool withMarker);
// The raw signed 16-bit big-endian value; never a marker.
unsigned amfSerialize(short value, const std::shared_ptr<IByteBuffer>& out, bool withMarker);
// The String of that one character.
unsigned amfSerialize(char value, const std::shared_ptr<IByteBuffer>& out, bool withMarker);
// String up to 65535 bytes, long string above; without marker only the 16-bit length and bytes.
unsigned amfSerialize(const std::string& value, const std::shared_ptr<IByteBuffer>& out, bool withMarker);
unsigned amfSerialize(const char* value, const std::shared_ptr<IByteBuffer>& out, bool withMarker);
// The containers and the date always carry their marker; an empty pointer is Null.
unsigned amfSerialize(const std::shared_ptr<TDate>& value, const std::shared_ptr<IByteBuffer>& out,
                      bool withMarker = true);
unsigned amfSerialize(const std::shared_ptr<TStrictArray>& value, const std::shared_ptr<IByteBuffer>& out,
                      bool withMarker = true);
unsigned amfSerialize(const std::shared_ptr<TEcmaArray>& value, const std::shared_ptr<IByteBuffer>& out,
                      bool withMarker = true);
unsigned amfSerialize(const TAmfObjectPtr& value, const std::shared_ptr<IByteBuffer>& out, bool withMarker = true);

// ---- Readers ------------------------------------------------------------------------------
// The value reader reads any supported value (always from its marker) and never throws: every
// failure, a value cut off by the end of `in` included, empties `out` and returns kAmfFailure.
// The typed readers return kAmfFailure for a wrong marker and let Exception(0) pass when the
// value is cut off. An empty `table` makes the call create its own.

unsigned amfDeserialize(const std::shared_ptr<IByteBuffer>& in, std::shared_ptr<IPropertyValue>& out,
                        bool withMarker = true, TReferenceTablePtr table = nullptr);
// Marker 3, or 5 (1 byte, `out` untouched). Members are appended; the vector is made when the
// first member arrives.
unsigned amfDeserialize(const std::shared_ptr<IByteBuffer>& in, TAmfObjectPtr& out, bool withMarker,
                        TReferenceTablePtr table = nullptr);
unsigned amfDeserialize(const std::shared_ptr<IByteBuffer>& in, std::shared_ptr<TEcmaArray>& out, bool withMarker,
                        TReferenceTablePtr table = nullptr);
unsigned amfDeserialize(const std::shared_ptr<IByteBuffer>& in, std::shared_ptr<TStrictArray>& out,
                        bool withMarker, TReferenceTablePtr table = nullptr);
unsigned amfDeserialize(const std::shared_ptr<IByteBuffer>& in, std::shared_ptr<TDate>& out, bool withMarker);
unsigned amfDeserialize(const std::shared_ptr<IByteBuffer>& in, bool& out, bool withMarker);
unsigned amfDeserialize(const std::shared_ptr<IByteBuffer>& in, double& out, bool withMarker);
// A Number converted with the wire rule (NsCommon::NsNumeric::wireDoubleToInt32).
unsigned amfDeserialize(const std::shared_ptr<IByteBuffer>& in, int& out, bool withMarker);
unsigned amfDeserialize(const std::shared_ptr<IByteBuffer>& in, float& out, bool withMarker);
// Two bytes, signed 16-bit big-endian; never a marker.
unsigned amfDeserialize(const std::shared_ptr<IByteBuffer>& in, short& out, bool withMarker);
// Markers 2 and 12; without marker a 16-bit length. The text ends at its first zero byte.
unsigned amfDeserialize(const std::shared_ptr<IByteBuffer>& in, std::string& out, bool withMarker);
// The first character of a string, 0 for an empty one.
unsigned amfDeserialize(const std::shared_ptr<IByteBuffer>& in, char& out, bool withMarker);
// A String or long string at the file's position. Returns the marker byte read, plus the
// length bytes read, plus the declared length; a file that ends early keeps what was read.
unsigned amfDeserialize(const std::shared_ptr<IFile>& in, std::string& out, bool withMarker);

// True when the buffer's first byte is the String or long-string marker.
bool isAmfString(const std::shared_ptr<IByteBuffer>& in);

// One AMF3 value from the start of `in` (the bytes after an AMF0 marker 0x11). Returns the bytes
// used; a value that is cut off, nested too deeply or otherwise unreadable gives an empty `out`.
// Never throws for bad data.
unsigned amf3Deserialize(const std::shared_ptr<IByteBuffer>& in, std::shared_ptr<IPropertyValue>& out);

} // namespace NsKelCalvane::NsAmf
