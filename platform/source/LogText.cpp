/*
 * Passes the text and byte limit unchanged to NsCommon::logText.
 */
#include "platform/LogText.h"

#include "rtmp/LogText.h"

std::string LogText(std::string_view text, size_t maxBytes)
{
    return NsCommon::logText(text, maxBytes);
}
