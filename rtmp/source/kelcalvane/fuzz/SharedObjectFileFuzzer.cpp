// Persistence files of any content: loading keeps what is valid and never reads past the end;
// what was loaded writes back into an image that loads to the same properties.

#include "SharedObjectFileImage.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    NsKelCalvane::TSlots slots;
    uint32_t version = 0;
    NsKelCalvane::BoundedBytes image(data, static_cast<uint32_t>(size));
    if (!NsKelCalvane::readSharedObjectImage(image, "room", version, slots)) {
        return 0;
    }
    const auto written = NsKelCalvane::writeSharedObjectImage("room", version, slots);
    NsKelCalvane::TSlots again;
    uint32_t versionAgain = 0;
    if (!NsKelCalvane::readSharedObjectImage(
            NsKelCalvane::BoundedBytes(written.data(), static_cast<uint32_t>(written.size())), "room", versionAgain,
            again) ||
        versionAgain != version || again.size() != slots.size()) {
        std::abort();
    }
    for (const auto& [name, slot] : slots) {
        auto other = again.find(name);
        if (other == again.end() || !other->second->m_value->equals(slot->m_value)) {
            std::abort();
        }
    }
    return 0;
}
