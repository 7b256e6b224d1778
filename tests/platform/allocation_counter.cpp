// The program-wide operator new and delete, and malloc, calloc and realloc, counting. In a
// file of their own, where no caller is inlined into them; every form of new and delete
// is replaced, so that each pair matches.

#include "tests/platform/allocation_counter.hpp"

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <new>

std::atomic<bool> countingAllocations{false};
std::atomic<int> countedAllocations{0};
thread_local bool allocationsIgnoredOnThisThread = false;
std::atomic<bool> countingMarkedThreadsOnly{false};
thread_local bool countedOnThisThread = false;
std::atomic<int> countedLocks{0};
std::atomic<int> countedPrints{0};

namespace {

bool countsHere() noexcept {
    if (!countingAllocations) return false;
    return countingMarkedThreadsOnly ? countedOnThisThread : !allocationsIgnoredOnThisThread;
}

void count() noexcept {
    if (countsHere()) ++countedAllocations;
}

void* allocate(std::size_t size) noexcept {
    count();
    return std::malloc(size == 0 ? 1 : size);
}

void* allocateOrThrow(std::size_t size) {
    if (void* memory = allocate(size)) return memory;
    throw std::bad_alloc();
}

} // namespace

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer owns malloc and its relatives; it calls this hook for each allocation.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*,
                                                                  std::size_t),
                                                         void (*)(const volatile void*));
namespace {
[[gnu::constructor]] void countSanitizerAllocations() {
    __sanitizer_install_malloc_and_free_hooks([](const volatile void*, std::size_t) { count(); },
                                              [](const volatile void*) {});
}
} // namespace
const bool locksCounted = false;
#else
const bool locksCounted = true;

// The C library's own allocator under its other names, which glibc keeps exported.
extern "C" void* __libc_malloc(std::size_t size);
extern "C" void* __libc_calloc(std::size_t items, std::size_t size);
extern "C" void* __libc_realloc(void* memory, std::size_t size);

extern "C" void* malloc(std::size_t size) noexcept {
    count();
    return __libc_malloc(size);
}
extern "C" void* calloc(std::size_t items, std::size_t size) noexcept {
    count();
    return __libc_calloc(items, size);
}
extern "C" void* realloc(void* memory, std::size_t size) noexcept {
    count();
    return __libc_realloc(memory, size);
}

// Locks and writes, passed on to the C library's own, found at the first call (before
// any thread starts: the C++ runtime locks and writes while it starts up).
namespace {
template <typename Function> Function real(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}
} // namespace

extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) noexcept {
    static const auto lock = real<int (*)(pthread_mutex_t*)>("pthread_mutex_lock");
    if (countingMarkedThreadsOnly && countsHere()) ++countedLocks;
    return lock(mutex);
}
extern "C" ssize_t write(int fd, const void* bytes, size_t size) {
    static const auto written = real<ssize_t (*)(int, const void*, size_t)>("write");
    if (countingMarkedThreadsOnly && countsHere() && (fd == 1 || fd == 2)) ++countedPrints;
    return written(fd, bytes, size);
}
#endif

void* operator new(std::size_t size) {
    return allocateOrThrow(size);
}
void* operator new[](std::size_t size) {
    return allocateOrThrow(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete[](void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}
