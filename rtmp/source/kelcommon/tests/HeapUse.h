#pragma once
// The bytes this process holds on its heap, for tests that check that handed-over blocks are
// released (under a sanitizer its allocator counts them).

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CALVANE_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CALVANE_SANITIZER_ALLOCATOR 1
#endif
#endif

#ifdef CALVANE_SANITIZER_ALLOCATOR
// The sanitizer runtime's count (g++ ships no header that declares it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace NsTest {

inline size_t heapBytesInUse()
{
#ifdef CALVANE_SANITIZER_ALLOCATOR
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

} // namespace NsTest
