#pragma once

#include <algorithm>
#include <cstdint>

namespace sound {

// When a push output renders its blocks, as a steady clock: where in the stream a moment
// falls. A device takes frames at its own steady rate, but the thread that renders for it
// wakes late, or renders several blocks at once where a server takes frames in bursts; so
// no block is rendered earlier, against its first frame, than the earliest of the recent
// ones. That earliest origin (the time a block's render less its frame's time), kept over
// the last one to two WINDOW_NS, turns a time into the frame the stream renders then. A
// device's clock runs apart from ours by up to some 200 ppm; the window is short enough
// that an origin drifting later is followed within 0.1 ms (one drifting earlier is
// followed at once).
class BlockClock {
  public:
    static constexpr int64_t WINDOW_NS = 250'000'000; // some 40 blocks of 256 frames

    // A new device, or the same after a break: nothing known.
    void restart() { known_ = false; }

    // Rendering thread: the block that begins at stream frame `first` is rendered at `ns`
    // (CLOCK_MONOTONIC), at `rate` (Hz).
    void noteBlock(int64_t first, int64_t ns, int rate) {
        rate_ = rate;
        const int64_t origin = ns - nsOf(first);
        if (!known_ || ns - windowStartNs_ >= WINDOW_NS) {
            earlierOriginNs_ = known_ ? originNs_ : origin;
            originNs_ = origin;
            windowStartNs_ = ns;
            known_ = true;
        } else {
            originNs_ = std::min(originNs_, origin);
        }
    }

    // The stream frame that renders at `ns` at the steadiest; only after noteBlock().
    int64_t frameAt(int64_t ns) const {
        const int64_t since = ns - std::min(originNs_, earlierOriginNs_);
        return since / 1'000'000'000 * rate_ + since % 1'000'000'000 * rate_ / 1'000'000'000;
    }

  private:
    // Nanoseconds of `frames` frames, exact for any stream's length in frames.
    int64_t nsOf(int64_t frames) const {
        return frames / rate_ * 1'000'000'000 + frames % rate_ * 1'000'000'000 / rate_;
    }

    bool known_ = false;
    int rate_ = 44100;
    int64_t windowStartNs_ = 0;
    int64_t originNs_ = 0;        // the earliest origin in this window
    int64_t earlierOriginNs_ = 0; // the earliest in the window before
};

} // namespace sound
