#include "platform/LogFileInUse.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace {

constexpr int kOpenFlags = O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;

} // namespace

CLogFileInUseMark::CLogFileInUseMark(const std::string& path)
    : m_file(::open(path.c_str(), O_WRONLY | kOpenFlags)) // over NFS an exclusive lock needs a writer
{
    // Never waits: one that tidies holds its shared lock only for a moment, and logging must not stall.
    if (m_file && ::flock(m_file.Get(), LOCK_EX | LOCK_NB) != 0) {
        m_file.Reset();
    }
}

bool IsLogFileInUse(const std::string& path)
{
    const UniqueFd file(::open(path.c_str(), O_RDONLY | kOpenFlags));
    if (!file) {
        return errno != ENOENT;
    }
    // A lock of our own goes with the descriptor, so it never outlives this test.
    return ::flock(file.Get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}
