#pragma once
// Browser and server text made fit for one log line (the SDK's escaping and cutting, under the
// bridge's name).

#include "rtmp/LogText.h"

namespace NsBridge {

using NsCommon::kLoggedTextBytes;

inline std::string LogText(std::string_view text, size_t maxBytes = kLoggedTextBytes)
{
    return NsCommon::logText(text, maxBytes);
}

} // namespace NsBridge
