#pragma once
// The user-argument buffer: the AMF0 encodings of a list of values, with their markers, back to
// back, with no count and no end mark. It carries the extra values of commands and replies.

#include "ByteBuffer.h"
#include "PropertyValue.h"

#include <memory>
#include <vector>

namespace NsKelCalvane::NsAmf {

using TUserArguments = std::vector<std::shared_ptr<IPropertyValue>>;

// The buffer of `values` (an empty element is Null); an empty list gives a buffer of size 0.
// `values` must not be empty. Writer failures pass to the caller (Amf.h), so a list whose
// encoding would exceed kMaxAmfEncodedSize throws Exception(kAmfUnencodable).
std::shared_ptr<IByteBuffer> getSerializedUserArguments(const std::shared_ptr<TUserArguments>& values);

// The values of `buffer`, read with one reference table. The list stops before the first value
// that reads as empty (Null, Undefined, an unresolved reference) or cannot be read. An empty
// pointer for an empty or missing buffer, or when reading raised an exception. Never throws.
std::shared_ptr<TUserArguments> getDeserializedUserArguments(const std::shared_ptr<IByteBuffer>& buffer);

} // namespace NsKelCalvane::NsAmf
