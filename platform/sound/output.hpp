#pragma once

#include "common/shared.hpp"
#include "platform/sound/renderer.hpp"

#include <poll.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace sound {

// Facts every output shares, decided once.
inline constexpr int FRAME_BYTES = 4;     // a frame: 16-bit signed left and right
inline constexpr int PERIOD_FRAMES = 256; // frames per period, a power of two
inline constexpr int START_QUEUE_FRAMES = 2 * PERIOD_FRAMES; // a fresh stream's queue: 11.6 ms
inline constexpr char CLIENT_NAME[] = "keysynth";            // how servers and patchbays show us
inline constexpr char MIDI_PORT_NAME[] = "midi_in";          // the MIDI input of a client with one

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

// A device an output can play on: its name for the driver list and its name for the
// backend (an ALSA PCM, a server sink; empty for the backend's own default).
struct Device {
    std::string shown;
    std::string id;
};

// One way to a speaker: a device that takes 16-bit signed stereo frames.
//
// What an output owes the stream:
// - start() reports the layout it was granted with stream.grant() before the first
//   frame (the queue it starts with and never goes below, and its period), and sets up
//   nothing about the queue on its own: stream.queueTarget() is the queue to keep.
// - It renders only through the stream, never more than stream.frames() at once,
//   exactly as many frames as its device takes: a push output a block at a time with
//   stream.renderBlock(), a pull output through ServerCalls.
// - It reports facts and decides nothing: a dropout it heard with stream.noteGlitch(),
//   apart from a stall that lost nothing, stream.noteStall(); the frames that lie
//   ahead of the speaker in stream.delayFrames; the queue it applies with setLayout().
// - It polls stream.queueTarget() in every round and applies the target when it changed.
// - It sleeps only in waitFor() (or its server's loop woken by stream.wakeFd()), so that
//   a stop wakes it at once; a round it spends waiting on purpose (playing out its
//   queue) it excuses with stream.excuseRound(), since it is no stall.
// - Push outputs (ALSA, PulseAudio, NoSound) render and write on the mixer thread in
//   serve(). Pull outputs (PipeWire, JACK) render on their server's real-time thread,
//   which allocates nothing, takes no lock, prints nothing and never waits; serve() on
//   the mixer thread runs their client's loop and hands on what that thread saw. An
//   output that carries MIDI in its server's cycles says so with carriesMidi() and
//   applies each message with stream.applyMidi() between the renders of the frames
//   before it and after it. For the others, MIDI comes on a thread of its own (the ALSA
//   sequencer, a raw MIDI device) and renderBlock() plays it.
//
// What the stream gives it: check() on the main thread; start(), serve() and stop() on
// the mixer thread, one output at a time, and stop() on the main thread once that
// thread has ended. Every thread a client library starts inherits blocked signals.
class Output {
  public:
    virtual ~Output() = default;

    // Checks that `device` opens and takes 16-bit stereo at `rate` (Hz). Leaves it closed.
    virtual bool check(const std::string& device, int rate) = 0;
    // Opens `device` for `stream` and reports its layout. False on failure, with
    // everything it opened closed again.
    virtual bool start(const std::string& device, Renderer& stream) = 0;
    // One round of play, back by `dueNs` (CLOCK_MONOTONIC) unless the machine or the
    // callback holds it, and at once when the stream is told to stop. False when the
    // device or its server is lost.
    virtual bool serve(Renderer& stream, int64_t dueNs) = 0;
    // Discards the queue and closes the device.
    virtual void stop() = 0;
    // True when MIDI comes in the device's own cycles (a MIDI port of its client).
    virtual bool carriesMidi() const { return false; }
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

// Waits for the stream's stop or `dueNs`, whichever comes first.
inline void waitUntil(const Renderer& stream, int64_t dueNs) {
    pollfd fds[1];
    waitFor(stream, fds, 0, dueNs);
}

} // namespace sound
