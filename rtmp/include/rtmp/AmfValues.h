#pragma once
// The AMF container values that travel inside property values: dates, ECMA arrays and strict
// arrays. An AMF object is NsKelCommon::NsAmf::TAmfObject (PropertyValue.h).

#include "PropertyValue.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace NsKelCommon::NsAmf {

// Milliseconds since 1970-01-01 00:00 UTC and the wire's time-zone field, carried unchanged.
struct TDate {
    int64_t m_time = 0;
    int16_t m_timeZone = 0;
};

// An associative array: the count as read from (or to be written to) the wire, which does not
// bound the members, and the members in wire order.
class TEcmaArray {
public:
    TEcmaArray() : m_items(std::make_shared<TAmfObject>()) {}

    uint32_t m_count = 0;
    std::shared_ptr<TAmfObject> m_items;
};

// A dense array. Whoever fills m_items sets m_count to the number of elements; the writer
// writes m_count unchanged and then every element held.
class TStrictArray {
public:
    TStrictArray() : m_items(std::make_shared<std::vector<std::shared_ptr<IPropertyValue>>>()) {}

    uint32_t m_count = 0;
    std::shared_ptr<std::vector<std::shared_ptr<IPropertyValue>>> m_items;
};

} // namespace NsKelCommon::NsAmf
