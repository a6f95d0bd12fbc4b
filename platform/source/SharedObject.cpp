/*
 * Creates or opens a POSIX shared-memory object by name and maps it read-write. The constructor
 * first tries an exclusive create and falls back to Open only when the name already exists. The
 * creator sizes the object and is the one that removes the name. An opener checks ownership and
 * waits for that sizing before it maps.
 */
#include "SharedObject.h"

#include "ObjectName.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace {

// How long an opener waits for a creator that has not sized its object yet.
constexpr int kSizeWaitSteps = 200;
constexpr std::chrono::milliseconds kSizeWaitStep{5};

} // namespace

// An empty name gives an anonymous shared mapping; it counts as created new but has no name to
// remove. Any failure leaves m_view null, which makes Size() report 0.
SharedObjectMapping::SharedObjectMapping(const std::string& name, size_t size) : m_size(size)
{
    if (size == 0) {
        return;
    }
    if (name.empty()) {
        void* view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        m_view = view == MAP_FAILED ? nullptr : view;
        m_createdNew = m_view != nullptr;
        return;
    }
    if (!IsValidObjectName(name)) {
        return;
    }
    const std::string path = "/" + name;
    // Other failures, such as a permission error, leave the mapping invalid instead of opening.
    if (!Create(path) && errno == EEXIST) {
        Open(path);
    }
}

SharedObjectMapping::~SharedObjectMapping()
{
    if (m_view != nullptr) {
        ::munmap(m_view, m_size);
    }
    RemoveName();
}

void SharedObjectMapping::RemoveName()
{
    // Only the creator unlinks, and clearing the path makes a second call do nothing.
    if (m_createdNew && !m_path.empty()) {
        ::shm_unlink(m_path.c_str());
        m_path.clear();
    }
}

bool SharedObjectMapping::Create(const std::string& path)
{
    UniqueFd descriptor(::shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!descriptor) {
        return false;
    }
    // The path is recorded before sizing so that the name is still removed in the destructor if
    // fchmod or ftruncate fails.
    m_path = path;
    m_createdNew = true; // from here on the name is ours to remove
    // fchmod sets the mode exactly, since the mode given to shm_open is reduced by the umask.
    if (::fchmod(descriptor.Get(), 0600) != 0 || ::ftruncate(descriptor.Get(), static_cast<off_t>(m_size)) != 0) {
        return false;
    }
    return Map(descriptor.Get()); // a new object reads as zero bytes
}

bool SharedObjectMapping::Open(const std::string& path)
{
    UniqueFd descriptor(::shm_open(path.c_str(), O_RDWR | O_CLOEXEC, 0));
    if (!descriptor) {
        return false;
    }
    // Waits up to 200 steps of 5 ms, about one second, for the creator's ftruncate. Each step
    // re-checks that the object belongs to this effective user and grants nothing to group or
    // others.
    for (int step = 0; step < kSizeWaitSteps; ++step) {
        struct stat status {};
        if (::fstat(descriptor.Get(), &status) != 0 || status.st_uid != ::geteuid() || (status.st_mode & 077) != 0) {
            return false;
        }
        // A larger object is accepted; only its first m_size bytes are mapped.
        if (static_cast<uint64_t>(status.st_size) >= m_size) {
            return Map(descriptor.Get());
        }
        std::this_thread::sleep_for(kSizeWaitStep);
    }
    return false;
}

// The descriptor may be closed after this; the mapping stays valid without it.
bool SharedObjectMapping::Map(int descriptor)
{
    void* view = ::mmap(nullptr, m_size, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
    m_view = view == MAP_FAILED ? nullptr : view;
    return m_view != nullptr;
}
