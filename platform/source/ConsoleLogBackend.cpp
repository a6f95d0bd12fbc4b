/*
 * Writes each formatted record plus a newline to the descriptor given at construction, continuing
 * after partial writes and retrying after signal interruptions.
 */
#include "ConsoleLogBackend.h"

#include <cerrno>

#include <unistd.h>

CConsoleLogBackend::CConsoleLogBackend(int descriptor) : m_descriptor(descriptor) {}

void CConsoleLogBackend::consume(const boost::log::record_view&, const string_type& formattedRecord)
{
    m_line.assign(formattedRecord);
    m_line.push_back('\n');
    const char* next = m_line.data();
    size_t left = m_line.size();
    // A partial write (a full pipe, a signal) continues with the rest.
    while (left > 0) {
        const ssize_t written = ::write(m_descriptor, next, left);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Any other write error drops the rest of the record without reporting it.
            return;
        }
        next += written;
        left -= static_cast<size_t>(written);
    }
}
