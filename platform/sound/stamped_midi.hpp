#pragma once

#include "common/shared.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace sound {

// MIDI messages from an input of their own (the ALSA sequencer, a raw MIDI device), each
// whole and stamped with the time it came, handed from that input's thread to the
// rendering thread in order. A message that finds the queue full is dropped and counted,
// never waited for; the rendering thread learns of the loss once it has played every
// message that came before it, so that it releases what MIDI holds after those, not
// before (a note-on kept ahead of a lost note-off would otherwise sound on).
class StampedMidi {
  public:
    static constexpr int MESSAGE_BYTES = 3; // the longest channel message

    struct Message {
        int64_t ns = 0; // CLOCK_MONOTONIC when it came
        int size = 0;
        std::uint8_t bytes[MESSAGE_BYTES] = {};
    };

    // Input thread: a whole message of `size` bytes (1 to 3) that came at `ns`. False
    // when the queue was full and it was dropped.
    bool arrive(int64_t ns, const std::uint8_t* bytes, int size) {
        const std::uint32_t head = head_.load(std::memory_order_relaxed);
        if (head - tail_.load(std::memory_order_acquire) == SIZE) {
            lose(head);
            return false;
        }
        Message& message = messages_[head % SIZE];
        message.ns = ns;
        message.size = std::clamp(size, 0, MESSAGE_BYTES);
        std::memcpy(message.bytes, bytes, size_t(message.size));
        head_.store(head + 1, std::memory_order_release);
        return true;
    }
    // Input thread: messages lost before they reached the queue (the sequencer's own
    // buffer overran, a device went away while keys were held).
    void lost() { lose(head_.load(std::memory_order_relaxed)); }

    // Rendering thread: the oldest message, left in the queue; null when there is none.
    const Message* peek() const {
        const std::uint32_t tail = tail_.load(std::memory_order_relaxed);
        if (tail == head_.load(std::memory_order_acquire)) return nullptr;
        return &messages_[tail % SIZE];
    }
    // Rendering thread: done with the message peek() gave.
    void pop() {
        tail_.store(tail_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
    // Rendering thread: the messages lost since the last call whose turn has come (every
    // message queued before them has been popped), or 0.
    int takeLosses() {
        const std::uint32_t losses = losses_.load(std::memory_order_acquire);
        if (losses == lossesTaken_) return 0;
        const std::uint32_t tail = tail_.load(std::memory_order_relaxed);
        if (std::int32_t(tail - lostAt_.load(std::memory_order_relaxed)) < 0) return 0;
        const int count = int(losses - lossesTaken_);
        lossesTaken_ = losses;
        return count;
    }
    // Rendering thread, or the mixer thread while none renders: drops what is queued and
    // returns how many messages that was, with the losses not yet taken.
    int clear() {
        const std::uint32_t head = head_.load(std::memory_order_acquire);
        const int dropped = int(head - tail_.load(std::memory_order_relaxed));
        tail_.store(head, std::memory_order_release);
        return dropped + takeLosses();
    }

  private:
    static constexpr std::uint32_t SIZE = 512; // messages: seconds of a keyboard played hard

    void lose(std::uint32_t head) {
        lostAt_.store(head, std::memory_order_relaxed);
        losses_.store(losses_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }

    Message messages_[SIZE];
    Shared<std::uint32_t> head_ = 0;   // written by the input thread
    Shared<std::uint32_t> tail_ = 0;   // written by the rendering thread
    Shared<std::uint32_t> losses_ = 0; // written by the input thread: messages lost so far
    Shared<std::uint32_t> lostAt_ = 0; // written by the input thread: the queue's head then
    std::uint32_t lossesTaken_ = 0;    // the rendering thread's
};

} // namespace sound
