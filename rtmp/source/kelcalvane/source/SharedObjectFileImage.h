#pragma once
// The persistence file of a server shared object (".fso"), all integers big-endian: marker 3
// (16 bits), the object version (32), the object name (16-bit length and bytes), the slot
// count (32), then one record per property in name order: its version (32), its name, the
// rest length (32; body length + 4), the body length (32), the name again and the value (one
// AMF0 value with its marker). Body length = 2 + name bytes + value bytes.

#include "BoundedBytes.h"

#include "rtmp/SharedObjectSlot.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace NsKelCalvane {

using TSlots = std::map<std::string, std::shared_ptr<Slot>>;

// The file image of an object. Slots without a value are left out.
std::vector<unsigned char> writeSharedObjectImage(const std::string& name, uint32_t version, const TSlots& slots);

// Loads an image into `version` and `slots`: every record that is whole and consistent is
// kept; reading stops at the first that is not (logged). False when not even the header can
// be read. Never throws for bad data.
bool readSharedObjectImage(const BoundedBytes& image, const std::string& name, uint32_t& version, TSlots& slots);

// One slot record at `offset`: the bytes it takes, or 0 (logged) when it does not fit what
// remains or its lengths disagree.
uint32_t readOneSlot(const BoundedBytes& image, uint32_t offset, std::shared_ptr<Slot>& slot);

} // namespace NsKelCalvane
