#pragma once

#include "platform/sound/output.hpp"

#include <algorithm>
#include <cstdint>

namespace sound {

// What a push output sees of its device between the blocks it writes, on the mixer thread.

// How long a device went without, for a dropout it reports late: the longest time
// between two blocks written in the last RECENT_NS, or since the last block.
class WriteGaps {
  public:
    static constexpr int64_t RECENT_NS = 250'000'000;

    void restart() { lastNs_ = longestNs_ = longestAtNs_ = 0; }
    // A block went to the device at `ns`.
    void noteWrite(int64_t ns) {
        if (ns - longestAtNs_ > RECENT_NS) longestNs_ = 0;
        if (lastNs_ != 0 && ns - lastNs_ > longestNs_) {
            longestNs_ = ns - lastNs_;
            longestAtNs_ = ns;
        }
        lastNs_ = ns;
    }
    // The time the device went without, as of `ns`, in frames at `rate`.
    int64_t awayFrames(int64_t ns, int rate) const {
        if (lastNs_ == 0) return 0;
        const int64_t recent = ns - longestAtNs_ <= RECENT_NS ? longestNs_ : 0;
        return framesIn(std::max(recent, ns - lastNs_), rate);
    }

  private:
    int64_t lastNs_ = 0;
    int64_t longestNs_ = 0;
    int64_t longestAtNs_ = 0;
};

// Sees a stall that no one reports: the frames a device has played must keep pace with
// the clock.
class PlayClock {
  public:
    // A device that played more than its queue and this many frames fewer than the clock
    // says stood still: up to a queue's worth, a server takes frames in blocks.
    static constexpr int SLACK_FRAMES = 3 * PERIOD_FRAMES / 2;

    // Starts watching from `played` frames at `ns` (CLOCK_MONOTONIC).
    void restart(int64_t played, int64_t ns) {
        played_ = played;
        ns_ = ns;
        watching_ = true;
    }
    void pause() { watching_ = false; }
    // Frames the device has played fewer than the clock says since the last look, beyond
    // `queueFrames` and the slack: how long it stood still; 0 when it kept pace. After a
    // stall it watches anew.
    int64_t stalled(int64_t played, int64_t ns, int rate, int queueFrames) {
        if (!watching_) {
            restart(played, ns);
            return 0;
        }
        const int64_t due = (ns - ns_) * rate / 1'000'000'000;
        const int64_t behind =
            std::max<int64_t>(0, due - (played - played_) - queueFrames - SLACK_FRAMES);
        if (behind > 0 || due > rate) restart(played, ns); // a fresh reference, at least every s
        return behind;
    }

  private:
    int64_t played_ = 0;
    int64_t ns_ = 0;
    bool watching_ = false;
};

} // namespace sound
