#include "platform/LogFileInUse.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace {

constexpr int kOpenFlags = O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;

} // namespace

CLogFileInUseMark::CLogFileInUseMark(const std::string& path)
    : m_file(::open(path.c_str(), O_WRONLY | kOpenFlags)) // over NFS an exclusive lock needs a writer
{
    // One that tidies the folder holds its shared lock only for a moment: a few short tries get
    // past it, and logging never stalls behind a tidier that has stopped.
    constexpr int kTries = 50;
    for (int tried = 1; m_file && ::flock(m_file.Get(), LOCK_EX | LOCK_NB) != 0; ++tried) {
        if (errno != EWOULDBLOCK || tried == kTries) {
            m_file.Reset();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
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
