/*
 * Reports whether an audio payload exceeds kMaxAudioPayload, logging a warning with the codec
 * name; exactly that length passes.
 */
#include "media/AudioDecoder.h"

#include <boost/log/trivial.hpp>

bool IsOversizedAudioPayload(uint32_t length, const char* codecName)
{
    if (length <= kMaxAudioPayload) {
        return false;
    }
    BOOST_LOG_TRIVIAL(warning) << "Dropping a " << codecName << " audio payload of " << length
                               << " bytes (at most " << kMaxAudioPayload << " are decoded)";
    return true;
}
