#pragma once
// The AMF3 reader: one value, read in place from bounded bytes, with string, object and traits
// tables that live for that one value.

#include "BoundedBytes.h"

#include "rtmp/PropertyValue.h"

#include <memory>

namespace NsKelCalvane::NsAmf {

struct Amf3Result {
    std::shared_ptr<IPropertyValue> value;  // empty for null, undefined and what is not read
    uint32_t consumed = 0;
    // The bytes ended before the value did, containers were nested too deeply, or a reference
    // pointed at traits that do not exist. The value is empty then.
    bool failed = false;
};

// `depth` is the nesting depth of the caller's containers; the AMF3 containers count on it.
Amf3Result readAmf3Value(const BoundedBytes& in, unsigned& depth);

} // namespace NsKelCalvane::NsAmf
