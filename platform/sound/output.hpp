#pragma once

#include "engine/shared.hpp"
#include "platform/sound/renderer.hpp"

#include <poll.h>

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

// Frames that play in `ns` nanoseconds at `rate` (Hz).
inline int64_t framesIn(int64_t ns, int rate) {
    return ns * rate / 1'000'000'000;
}

// The longest queue `stream` may keep, in frames: a player's limit, within the stream.
inline int longestQueueOf(const Renderer& stream) {
    return std::min(stream.frames(), stream.rate() * LONGEST_QUEUE_MS / 1000);
}

// A device an output can play on: its name for the driver list and its name for the
// backend (an ALSA PCM, a server sink; empty for the backend's own default).
struct Device {
    std::string shown;
    std::string id;
};

// One way to a speaker: a device that takes 16-bit signed stereo interleaved frames.
// Either the mixer thread drives it (it waits for room, renders a block and writes it),
// or the device's server calls back from a real-time thread of its own and renders
// there. Either way it reports facts to the stream (dropouts, stalls, the delay) and
// applies the queue the stream's policy gives; it decides nothing about it.
// The library calls check() on its main thread; start(), serve() and stop() on the
// mixer thread (and stop() on the main thread once that thread has ended).
class Output {
  public:
    virtual ~Output() = default;

    // Checks that `device` opens and takes 16-bit stereo at `rate` (Hz). Leaves it closed.
    virtual bool check(const std::string& device, int rate) = 0;
    // Opens `device` for `stream`. On the mixer thread, so that any thread the device's
    // client library starts inherits its priority and its blocked signals. False on
    // failure.
    virtual bool start(const std::string& device, Renderer& stream) = 0;
    // One round of play, back by `dueNs` (CLOCK_MONOTONIC) unless the machine or the
    // callback holds it, and at once when the stream is told to stop. False when the
    // device or its server is lost.
    virtual bool serve(Renderer& stream, int64_t dueNs) = 0;
    // Discards the queue and closes the device.
    virtual void stop() = 0;
};

// How long a device went without, for a dropout it reports late: the longest time
// between two blocks written in the last RECENT_NS, or since the last block. Mixer
// thread only.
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

// Sees a server that no longer calls its output back: no call for SILENT_NS while the
// mixer kept time. A freeze of the whole machine stops the mixer too, so a freeze is
// not taken for silence. Mixer thread only.
class CallWatch {
  public:
    static constexpr int64_t SILENT_NS = 100'000'000;

    // Watches from `calls` calls at `ns` (CLOCK_MONOTONIC).
    void restart(int calls, int64_t ns) {
        calls_ = calls;
        silentNs_ = 0;
        lastNs_ = ns;
    }
    // A round of the mixer at `ns` that will end by `dueNs`, with `calls` calls so far:
    // false once the calls have stopped.
    bool stillCalled(int calls, int64_t ns, int64_t dueNs) {
        silentNs_ = calls != calls_ ? 0 : silentNs_ + std::min(ns - lastNs_, 2 * (dueNs - ns));
        calls_ = calls;
        lastNs_ = ns;
        return silentNs_ <= SILENT_NS;
    }

  private:
    int calls_ = 0;
    int64_t silentNs_ = 0; // how long the mixer has kept time without a call
    int64_t lastNs_ = 0;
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
// `learns`: the queue follows the stream's policy and dropouts are reported; otherwise
// it keeps the start queue and reports nothing, as the clock that paces a stream while
// its device is lost.
std::unique_ptr<Output> makeNoSoundOutput(bool learns = true);
std::unique_ptr<Output> makePipeWireOutput();
std::unique_ptr<Output> makeJackOutput();

// ALSA's real outputs (hardware and sound-server PCMs) in the order ALSA hints them.
std::vector<Device> listAlsaDevices();
// The PulseAudio server's sinks by their descriptions; empty when no server answers.
std::vector<Device> listServerSinks();
// PipeWire's audio sinks by their descriptions; empty when no daemon answers.
std::vector<Device> listPipeWireSinks();
// The name of the JACK server that answers ("default" unless JACK_DEFAULT_SERVER names
// another), or "" when none does.
std::string jackServerName();

// Waits for `count` descriptors (their events in `fds`), the stream's stop or `dueNs`
// (CLOCK_MONOTONIC), whichever comes first; the stop's descriptor is the last of `fds`,
// which holds room for it. Returns what ppoll returns.
inline int waitFor(const Renderer& stream, pollfd* fds, int count, int64_t dueNs) {
    fds[count] = pollfd{stream.wakeFd(), POLLIN, 0};
    const int64_t leftNs = std::max<int64_t>(0, dueNs - monotonicNs());
    const timespec timeout{time_t(leftNs / 1'000'000'000), long(leftNs % 1'000'000'000)};
    return ppoll(fds, nfds_t(count + 1), &timeout, nullptr);
}

} // namespace sound
