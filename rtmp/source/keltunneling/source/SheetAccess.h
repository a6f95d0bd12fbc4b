#pragma once
// Reading the optional properties of an RTMPT message sheet, and byte-buffer helpers.

#include "rtmp/ByteBuffer.h"
#include "rtmp/PropertyValue.h"

#include <memory>
#include <optional>
#include <string>

namespace NsKelTunneling {

// The value under `id` when the sheet holds one of type T; nothing otherwise (no report).
template <class T>
std::optional<T> optionalValue(const std::shared_ptr<IPropertySheet>& sheet, EPropertyId id)
{
    auto held = std::dynamic_pointer_cast<PropertyValue<T>>(getProperty(sheet, id));
    if (!held) {
        return std::nullopt;
    }
    return held->value();
}

// The payload buffer of a message, or empty.
inline std::shared_ptr<IByteBuffer> payloadOf(const std::shared_ptr<IPropertySheet>& sheet)
{
    return optionalValue<std::shared_ptr<IByteBuffer>>(sheet, PropPayload).value_or(nullptr);
}

// A new root buffer holding a copy of `text` (no chunk when it is empty).
std::shared_ptr<IByteBuffer> bufferOfText(const std::string& text);

// A new root buffer holding a copy of `length` bytes of `source` from `offset`.
std::shared_ptr<IByteBuffer> copyOf(const std::shared_ptr<IByteBuffer>& source, unsigned offset, unsigned length);

// Up to `limit` bytes of `source` from `offset`, as text.
std::string peekText(const std::shared_ptr<IByteBuffer>& source, unsigned offset, unsigned limit);

} // namespace NsKelTunneling
