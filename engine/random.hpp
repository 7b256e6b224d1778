#pragma once

#include <cstdint>

// The generator state a thread draws from: its own, which starts at 1 and is never
// reseeded, unless it has taken over another's with RandomStateInUse.
inline std::uint32_t*& randomStateOfThread() noexcept {
    thread_local std::uint32_t own = 1;
    thread_local std::uint32_t* inUse = &own;
    return inUse;
}

// Pseudo-random integer from 0 to 32767. Each thread has its own generator state, so
// every run draws the same sequence: the main thread's random notes never disturb the
// rendering thread's noise, and back.
inline int nextRandom() noexcept {
    std::uint32_t& state = *randomStateOfThread();
    state = state * 214013u + 2531011u; // modulo 2^32
    return int((state >> 16) & 0x7fffu);
}

// While it lives, the calling thread draws from `state` instead of its own: a render
// side that moves from one thread to another keeps one sequence. Whoever hands `state`
// on orders the hand-over (release, then acquire).
class RandomStateInUse {
  public:
    explicit RandomStateInUse(std::uint32_t& state) noexcept : saved_(randomStateOfThread()) {
        randomStateOfThread() = &state;
    }
    ~RandomStateInUse() { randomStateOfThread() = saved_; }
    RandomStateInUse(const RandomStateInUse&) = delete;
    RandomStateInUse& operator=(const RandomStateInUse&) = delete;

  private:
    std::uint32_t* saved_;
};
