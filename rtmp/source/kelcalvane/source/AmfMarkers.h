#pragma once
// The AMF0 type markers: the first byte of every value.

#include <cstdint>

namespace NsKelCalvane::NsAmf {

enum EAmf0Marker : uint8_t {
    kMarkerNumber = 0,
    kMarkerBoolean = 1,
    kMarkerString = 2,
    kMarkerObject = 3,
    kMarkerNull = 5,
    kMarkerUndefined = 6,
    kMarkerReference = 7,
    kMarkerEcmaArray = 8,
    kMarkerStrictArray = 10,
    kMarkerDate = 11,
    kMarkerLongString = 12,
    kMarkerAmf3 = 17,
};

} // namespace NsKelCalvane::NsAmf
