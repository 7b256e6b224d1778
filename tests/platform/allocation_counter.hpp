#pragma once

#include <atomic>

// Counts every allocation made while `countingAllocations` is on, on any thread but those
// that set `allocationsIgnoredOnThisThread` (the test's own, which only waits): operator
// new in every form, and malloc, calloc and realloc, which the C libraries and the C++
// runtime call directly. So a test sees what the mixer thread allocates, callback included.
extern std::atomic<bool> countingAllocations;
extern std::atomic<int> countedAllocations;
extern thread_local bool allocationsIgnoredOnThisThread;
