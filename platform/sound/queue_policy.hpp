#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

namespace sound {

// Turns the stalls the outputs see into the queue to keep ahead of the speaker. It grows
// at once to hold a stall: twice its length, since a sound server keeps about half of a
// queue as its own lead, and a period more, since room comes a period at a time. It
// remembers each stall for HOLD_NS after it was last seen, so
// that a stall that recurs within that time is held, and a one-off freeze is forgotten.
// Mixer thread only.
class QueuePolicy {
  public:
    static constexpr int64_t HOLD_NS = 10'000'000'000; // a stall is remembered this long

    // A device's layout: the queue it starts with (and never goes below) and the
    // granularity of its queue, both in frames; the queue never exceeds `longest`.
    void setDevice(int startFrames, int periodFrames, int longestFrames) {
        start_ = startFrames;
        period_ = std::max(1, periodFrames);
        longest_ = std::max(startFrames, longestFrames);
        floor_ = start_;
    }
    // The device keeps at least `frames` queued whatever is asked (a server that raises
    // a short queue by itself): the queue is never taken below that.
    void setFloor(int frames) { floor_ = std::max(start_, frames); }

    // A stall of `frames` seen at `ns` (CLOCK_MONOTONIC), whether it made the sound drop
    // out or not. Stalls are kept from the largest and oldest to the smallest and newest:
    // a new one drops those it outgrows, which it outlives too.
    void noteStall(int64_t frames, int64_t ns) {
        if (frames <= 0) return;
        const int need = whole(int(std::min<int64_t>(2 * frames + period_, longest_)));
        while (count_ > 0 && stalls_[count_ - 1].need <= need)
            --count_;
        if (count_ == int(stalls_.size())) --count_; // more sizes than kept: the smallest goes
        stalls_[count_++] = Stall{need, ns};
    }

    // The queue to keep at `ns`: the largest stall remembered, at least the floor, in
    // whole periods, never beyond the longest.
    int queue(int64_t ns) {
        while (count_ > 0 && ns - stalls_[0].seenNs >= HOLD_NS)
            dropOldest();
        const int need = count_ > 0 ? stalls_[0].need : 0;
        return std::max(floor_, std::min(need, longest_ / period_ * period_));
    }

  private:
    struct Stall {
        int need;       // frames of queue that hold it
        int64_t seenNs; // when it was seen
    };

    // `frames` rounded up to whole periods.
    int whole(int frames) const { return (frames + period_ - 1) / period_ * period_; }

    void dropOldest() {
        std::copy(stalls_.begin() + 1, stalls_.begin() + count_, stalls_.begin());
        --count_;
    }

    int start_ = 0;
    int period_ = 1;
    int longest_ = 0;
    int floor_ = 0;
    std::array<Stall, 64> stalls_{}; // needs in whole periods, strictly falling; times rising
    int count_ = 0;
};

} // namespace sound
