/*
 * Keeps each persistent shared object as a whole file in one folder and reaches every file through
 * a descriptor of that folder. The constructor normalises and checks the folder path once, and an
 * empty m_folder makes load and save return false. load opens the file relative to the folder and
 * reads it up to kLargestImage bytes. save writes a new temporary file, flushes it and renames it
 * over the target. load and save take fileName as given; isSafeName and fileNameOf are separate
 * static helpers for deriving such a name.
 */
#include "PersistenceFolder.h"

#include "rtmp/LogText.h"
#include "rtmp/Logger.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace NsKelCalvane {

namespace {

// One open descriptor, closed with the scope.
class Descriptor {
public:
    // Owns fd from here on; a negative value means there is nothing to close.
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    // Closes now and tells whether the close succeeded (a late write error shows here).
    bool closeChecked()
    {
        // m_fd is set to -1 before the close, so the destructor does not close the descriptor a
        // second time.
        const int fd = m_fd;
        m_fd = -1;
        return ::close(fd) == 0;
    }

private:
    int m_fd;
};

Descriptor openFolder(const std::string& folder)
{
    // O_DIRECTORY makes the open fail for a path that is not a folder.
    return Descriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// write may take fewer bytes than asked, so the loop resumes where it stopped and retries on
// EINTR. A return of 0 or an error gives false. An empty image writes nothing and returns true.
bool writeAll(int fd, const std::vector<unsigned char>& image)
{
    size_t written = 0;
    while (written < image.size()) {
        const ssize_t result = ::write(fd, image.data() + written, image.size() - written);
        if (result < 0 && errno == EINTR) {
            continue;
        }
        if (result <= 0) {
            return false;
        }
        written += static_cast<size_t>(result);
    }
    return true;
}

// Short and unique, so that it fits wherever the final name fits.
std::string temporaryName()
{
    // The pid and the atomic per-process counter give each save its own name, such as
    // ".fso-1234-0.tmp"; O_EXCL below makes any clash fail rather than reuse a file.
    static std::atomic<unsigned> counter{0};
    return ".fso-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".tmp";
}

} // namespace

PersistenceFolder::PersistenceFolder(const std::string& folder)
{
    if (folder.empty()) {
        return;
    }
    // Backslashes become slashes before the check, so "\\data\\so" becomes "/data/so" and is
    // accepted, while "data/so" is refused as relative.
    std::string normalised = folder;
    for (char& c : normalised) {
        if (c == '\\') {
            c = '/';
        }
    }
    if (normalised.find('\0') != std::string::npos || normalised.front() != '/') {
        SDK_LOG(NsCommon::LogError,
                "[ServerSharedObject]: Persistence folder '%s' is not an absolute path; shared objects are not saved",
                normalised.c_str());
        return;
    }
    // lexically_normal works on the text alone, so "/data//so/../fso/" becomes "/data/fso/"
    // without touching the disk.
    m_folder = std::filesystem::path(normalised).lexically_normal().string();
}

bool PersistenceFolder::isSafeName(const std::string& name)
{
    // The three-character string holds '/', '\\' and NUL; built from the literal alone it would
    // stop at the NUL. For example "a.b" and "..." pass, while "", ".", ".." and "a/b" fail.
    return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string("/\\\0", 3)) ==
                                                                std::string::npos;
}

std::string PersistenceFolder::fileNameOf(const std::string& name)
{
    return name + ".fso";
}

bool PersistenceFolder::load(const std::string& fileName, std::vector<unsigned char>& image) const
{
    if (!enabled()) {
        return false;
    }
    Descriptor folder = openFolder(m_folder);
    if (!folder.valid()) {
        return false;
    }
    // O_NOFOLLOW makes the open fail when the final component is a symbolic link. O_NONBLOCK keeps
    // the open from waiting on a FIFO, which the fstat check then refuses.
    Descriptor file(::openat(folder.get(), fileName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!file.valid()) {
        // A missing file is the normal case of nothing saved yet, so it is not logged.
        if (errno != ENOENT) {
            SDK_LOG(NsCommon::LogError, "[ServerSharedObject]: Cannot open %s/%s: %s", m_folder.c_str(),
                    NsCommon::logText(fileName).c_str(), std::strerror(errno));
        }
        return false;
    }
    struct stat status {};
    // The size is checked before allocating, so a file over 64 << 20 = 67108864 bytes is never
    // read.
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<uint64_t>(status.st_size) > kLargestImage) {
        SDK_LOG(NsCommon::LogError, "[ServerSharedObject]: %s/%s is not a regular file of at most %llu bytes",
                m_folder.c_str(), NsCommon::logText(fileName).c_str(), static_cast<unsigned long long>(kLargestImage));
        return false;
    }
    image.resize(static_cast<size_t>(status.st_size));
    size_t done = 0;
    while (done < image.size()) {
        const ssize_t result = ::read(file.get(), image.data() + done, image.size() - done);
        if (result < 0 && errno == EINTR) {
            continue;
        }
        // A read error ends the loop just as end of file does, and the call still returns true
        // with the bytes read so far.
        if (result <= 0) {
            break;
        }
        done += static_cast<size_t>(result);
    }
    // A file that shrank meanwhile is read as far as it goes.
    image.resize(done);
    return true;
}

bool PersistenceFolder::save(const std::string& fileName, const std::vector<unsigned char>& image) const
{
    if (!enabled()) {
        return false;
    }
    if (image.size() > kLargestImage) {
        // A file that load would refuse: the old file is kept instead.
        SDK_LOG(NsCommon::LogError,
                "[ServerSharedObject]: Not writing %s/%s: %zu bytes is more than the %llu a load accepts",
                m_folder.c_str(), NsCommon::logText(fileName).c_str(), image.size(),
                static_cast<unsigned long long>(kLargestImage));
        return false;
    }
    std::error_code error;
    // The error is ignored here; if the folder still does not exist, openFolder fails and logs it.
    std::filesystem::create_directories(m_folder, error);
    Descriptor folder = openFolder(m_folder);
    if (!folder.valid()) {
        SDK_LOG(NsCommon::LogError, "[ServerSharedObject]: Cannot open the folder %s: %s", m_folder.c_str(),
                std::strerror(errno));
        return false;
    }
    const std::string temporary = temporaryName();
    Descriptor file(::openat(folder.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             0600));
    if (!file.valid()) {
        SDK_LOG(NsCommon::LogError, "[ServerSharedObject]: Cannot create %s/%s: %s", m_folder.c_str(),
                temporary.c_str(), std::strerror(errno));
        return false;
    }
    const bool written = writeAll(file.get(), image) && ::fsync(file.get()) == 0;
    // errno is saved before the close, which could overwrite it.
    const int writeError = errno;
    const bool closed = file.closeChecked();
    // rename replaces a link of that name instead of following it.
    if (!written || !closed || ::renameat(folder.get(), temporary.c_str(), folder.get(), fileName.c_str()) != 0) {
        SDK_LOG(NsCommon::LogError, "[ServerSharedObject]: Cannot write %s/%s: %s", m_folder.c_str(),
                NsCommon::logText(fileName).c_str(), std::strerror(written && closed ? errno : writeError));
        ::unlinkat(folder.get(), temporary.c_str(), 0);
        return false;
    }
    ::fsync(folder.get());
    return true;
}

} // namespace NsKelCalvane
