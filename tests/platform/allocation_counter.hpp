#pragma once

#include <atomic>

// Counts every allocation made while `countingAllocations` is on, on any thread but those
// that set `allocationsIgnoredOnThisThread` (the test's own, which only waits): operator
// new in every form, and malloc, calloc and realloc, which the C libraries and the C++
// runtime call directly. So a test sees what the mixer thread allocates, callback included.
extern std::atomic<bool> countingAllocations;
extern std::atomic<int> countedAllocations;
extern thread_local bool allocationsIgnoredOnThisThread;

// With `countingMarkedThreadsOnly` on, only the threads that set `countedOnThisThread`
// count (a sound server's real-time thread, marked from the stream's callback), and on
// them also every mutex locked and every write to standard output or error, where no
// sanitizer owns those calls (`locksCounted` tells).
extern std::atomic<bool> countingMarkedThreadsOnly;
extern thread_local bool countedOnThisThread;
extern std::atomic<int> countedLocks;
extern std::atomic<int> countedPrints;
extern const bool locksCounted;
