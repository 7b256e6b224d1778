#pragma once

#include "engine/shared.hpp"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace sound {

// A fresh stream's layout: a short queue, so that a key is heard within a few ms.
inline constexpr int PERIOD_FRAMES = 256; // frames per period, a power of two
inline constexpr int PERIODS = 2;         // periods queued at start; a device may insist on more

// Nanoseconds of CLOCK_MONOTONIC.
inline int64_t monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// A device an output can play on: its name for the driver list and its name for the
// backend (an ALSA PCM, a server sink; empty for the backend's own default).
struct Device {
    std::string shown;
    std::string id;
};

// One way to a speaker: a device that takes 16-bit signed stereo interleaved frames.
// The library calls check() on its main thread; start(), waitForRoom(), write() and
// stop() on the mixer thread (and stop() on the main thread once that thread has ended).
class Output {
  public:
    virtual ~Output() = default;

    // Checks that `device` opens and takes 16-bit stereo at `rate` (Hz). Leaves it closed.
    virtual bool check(const std::string& device, int rate) = 0;
    // Opens `device` for a stream at `rate` (Hz) whose queue may grow up to
    // `maxQueueFrames`. On the mixer thread, so that any thread the device's client
    // library starts inherits its priority and its blocked signals. False on failure.
    virtual bool start(const std::string& device, int rate, int maxQueueFrames) = 0;
    // Waits until the device takes `frames` frames at once, seeing and counting glitches
    // on the way, so that a block is written as soon as it is computed. Returns early
    // once `stopping` is set; false when the device or its server is lost.
    virtual bool waitForRoom(int frames, const Shared<int>& stopping) = 0;
    // Queues `frames` frames; false when the device or its server is lost.
    virtual bool write(const int16_t* samples, int frames, const Shared<int>& stopping) = 0;
    // Discards the queue and closes the device.
    virtual void stop() = 0;

    // Figures of the stream, written on the mixer thread, readable from any thread.
    Shared<int> glitches;     // dropouts seen since the stream started, each counted once
    Shared<int> queueFrames;  // frames the device queues ahead of the speaker
    Shared<int> periodFrames; // frames per period; the mixer asks the callback for as many
    Shared<int> delayFrames;  // frames from the last one written to the speaker, as the
                              // device or its server last reported

    // A new stream: no glitch seen yet.
    void resetFigures() { glitches = 0; }

  protected:
    // Mixer thread: a block has gone to the device. The time between two blocks is how
    // long the device went without.
    void noteWritten() {
        const int64_t now = monotonicNs();
        if (writtenNs_ != 0) longestGapNs_ = std::max(longestGapNs_, now - writtenNs_);
        writtenNs_ = now;
    }

    // Counts one glitch and gives the queue that would have held it: twice the longest of
    // `stallFrames` (a stall the caller measured) and the gaps between blocks since the
    // last glitch, the one still open included, since a sound server keeps about half of
    // a queue as its own lead on the speaker. At least one period more than now, in
    // whole periods, within `maxQueueFrames`: the queue in force when it may not grow.
    // One glitch thus makes room for the stall that caused it, and the queue settles
    // within a few.
    int noteGlitch(int maxQueueFrames, int rate, int64_t stallFrames = 0) {
        glitches = glitches + 1;
        const int period = periodFrames;
        const int64_t gapNs =
            std::max(longestGapNs_, writtenNs_ == 0 ? 0 : monotonicNs() - writtenNs_);
        longestGapNs_ = 0;
        const int64_t awayFrames = gapNs * rate / 1'000'000'000;
        const int64_t needed = 2 * std::max(awayFrames, stallFrames);
        const int64_t grown =
            std::max<int64_t>(queueFrames + period, (needed + period - 1) / period * period);
        const int queue = int(std::min<int64_t>(grown, maxQueueFrames / period * period));
        return std::max<int>(queue, queueFrames);
    }
    // Publishes the layout in force: frames per period and frames queued. Gaps count
    // from the first block written to it.
    void setLayout(int period, int queue) {
        periodFrames = period;
        queueFrames = queue;
        writtenNs_ = 0;
    }

  private:
    int64_t writtenNs_ = 0;    // when the last block went to the device; 0 before the first
    int64_t longestGapNs_ = 0; // between two blocks, since the last glitch
};

// Sees a stall that no one reports: the frames a device has played must keep pace with
// the clock. Mixer thread only.
class PlayClock {
  public:
    // Starts watching from `played` frames at `ns` (CLOCK_MONOTONIC).
    void restart(int64_t played, int64_t ns) {
        played_ = played;
        ns_ = ns;
        watching_ = true;
    }
    void pause() { watching_ = false; }
    // Frames the device has played fewer than the clock says since the last look, beyond
    // `slackFrames`: how long it stood still; 0 when it kept pace. After a stall it
    // watches anew.
    int64_t stalled(int64_t played, int64_t ns, int rate, int slackFrames) {
        if (!watching_) {
            restart(played, ns);
            return 0;
        }
        const int64_t due = (ns - ns_) * rate / 1'000'000'000;
        const int64_t behind = std::max<int64_t>(0, due - (played - played_) - slackFrames);
        if (behind > 0 || due > rate) restart(played, ns); // a fresh reference, at least every s
        return behind;
    }

  private:
    int64_t played_ = 0;
    int64_t ns_ = 0;
    bool watching_ = false;
};

std::unique_ptr<Output> makeAlsaOutput();
std::unique_ptr<Output> makePulseOutput();
std::unique_ptr<Output> makeNoSoundOutput();

// ALSA's real outputs (hardware and sound-server PCMs) in the order ALSA hints them.
std::vector<Device> listAlsaDevices();
// The sound server's sinks by their descriptions; empty when no server answers.
std::vector<Device> listServerSinks();

} // namespace sound
