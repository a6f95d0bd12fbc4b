#pragma once
// Reading an event's property-63 map out of its sheet.

#include "rtmp/SharedObjectMessage.h"

#include <memory>

namespace NsKelCalvane {

// The map the sheet holds under property 63, or an empty pointer when it holds none.
std::shared_ptr<TSharedObjectValues> sharedObjectValuesOf(const std::shared_ptr<IPropertySheet>& sheet);

} // namespace NsKelCalvane
