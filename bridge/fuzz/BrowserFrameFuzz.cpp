// Binary messages from a browser: the head is read without reading past the message.

#include "bridge/MediaFrame.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const NsBridge::BrowserFrame frame = NsBridge::ParseBrowserFrame(data, size);
    if (frame.verdict == NsBridge::EBrowserFrameVerdict::kRoute &&
        (frame.header.payloadOffset > size || frame.header.streamName.size() > size)) {
        std::abort();
    }
    return 0;
}
