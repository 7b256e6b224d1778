#pragma once

#include "engine/shared.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace sound {

// MIDI bytes as they came to an input of their own (the ALSA sequencer, a raw MIDI
// device), each chunk stamped with the time it came, handed from that input's thread to
// the rendering thread in order. Chunks need not be whole messages: the stream's MIDI
// callback parses bytes across calls. A chunk that finds the queue full is dropped and
// counted, never waited for.
class StampedMidi {
  public:
    static constexpr int CHUNK_BYTES = 8; // a longer read is split into chunks of one stamp

    struct Chunk {
        int64_t ns = 0; // CLOCK_MONOTONIC when it came
        int size = 0;
        std::uint8_t bytes[CHUNK_BYTES] = {};
    };

    // Input thread: `size` bytes that came at `ns`. False when some were dropped.
    bool arrive(int64_t ns, const std::uint8_t* bytes, int size) {
        for (int done = 0; done < size; done += CHUNK_BYTES) {
            const std::uint32_t head = head_.load(std::memory_order_relaxed);
            if (head - tail_.load(std::memory_order_acquire) == SIZE) {
                dropped = dropped + 1;
                return false;
            }
            Chunk& chunk = chunks_[head % SIZE];
            chunk.ns = ns;
            chunk.size = std::min(CHUNK_BYTES, size - done);
            std::memcpy(chunk.bytes, bytes + done, size_t(chunk.size));
            head_.store(head + 1, std::memory_order_release);
        }
        return true;
    }

    // Rendering thread: the oldest chunk, left in the queue; null when there is none.
    const Chunk* peek() const {
        const std::uint32_t tail = tail_.load(std::memory_order_relaxed);
        if (tail == head_.load(std::memory_order_acquire)) return nullptr;
        return &chunks_[tail % SIZE];
    }
    // Rendering thread: done with the chunk peek() gave.
    void pop() {
        tail_.store(tail_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }

    Shared<int> dropped = 0; // chunks that found the queue full

  private:
    static constexpr std::uint32_t SIZE = 512; // chunks: seconds of a keyboard played hard
    Chunk chunks_[SIZE];
    Shared<std::uint32_t> head_ = 0; // written by the input thread
    Shared<std::uint32_t> tail_ = 0; // written by the rendering thread
};

} // namespace sound
