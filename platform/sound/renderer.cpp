/*
 * Makes a stream's frames for its outputs and keeps what they share. render(), applyMidi() and
 * endMidiRoute() first take the rendering_ flag with a compare-exchange, so one thread drives the
 * stream's callbacks at a time; a thread that finds it taken gives up rather than waits. A MIDI
 * loss sets notesOffOwed_, and the next holder of the flag sends all notes off before its frames
 * or message. renderBlock() interleaves stamped MIDI with renders for a push output, while the
 * note and grant methods feed the queue policy and the figures.
 */
#include "platform/sound/renderer.hpp"

#include "platform/sound/output.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <new>

namespace sound {

Renderer::Renderer(FSOUND_STREAM* handle, FSOUND_STREAMCALLBACK callback, void* userData,
                   int frames, int rate)
    : handle_(handle), callback_(callback), userData_(userData), frames_(frames), rate_(rate),
      block_(new (std::nothrow) int16_t[size_t(frames) * 2]()),
      wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Renderer::~Renderer() {
    if (wakeFd_ >= 0) close(wakeFd_);
}

namespace {

constexpr std::uint8_t ALL_NOTES_OFF[] = {0xB0, 123, 0}; // channel 1; every channel plays alike

} // namespace

int Renderer::render(int16_t* samples, int frames, int offset) {
    // A request past the stream's length is cut to it; a negative one renders nothing.
    frames = std::clamp(frames, 0, frames_);
    int idle = 0;
    if (!rendering_.compareExchange(idle, 1, std::memory_order_acquire)) return 0;
    if (notesOffOwed_ != 0) sendNotesOff();
    bufferOffset_ = offset;
    // The callback takes a length in bytes: two channels of two bytes, so 256 frames is 1024.
    callback_(handle_, samples, frames * 4, userData_);
    rendering_.store(0, std::memory_order_release);
    return frames;
}

int Renderer::renderBlock(int frames) {
    frames = std::clamp(frames, 0, frames_);
    const int64_t first = blockFrames_;
    blockClock_.noteBlock(first, monotonicNs(), rate_);
    int done = 0;
    while (done < frames) {
        int until = frames; // the frame of the next MIDI to play in this block
        while (const StampedMidi::Message* message = stampedMidi.peek()) {
            // The message's frame, one block later. With first = 1000 and frames = 256, a stamp at
            // frame 900 gives 156 in this block; one at 1100 gives 356, so it waits for the next
            // block.
            const int64_t at = blockClock_.frameAt(message->ns) + frames - first;
            if (at > done) {
                until = int(std::min<int64_t>(at, frames));
                break;
            }
            applyMidi(message->bytes, message->size);
            stampedMidi.pop();
            if (const int lost = stampedMidi.takeLosses()) noteMidiLost(lost);
        }
        if (const int lost = stampedMidi.takeLosses()) noteMidiLost(lost);
        const int rendered = render(block_.get() + 2 * done, until - done, done);
        // The frames after done stay as they were, and the shorter count is returned.
        if (rendered == 0) break; // another thread renders
        done += rendered;
    }
    blockFrames_ += done;
    return done;
}

void Renderer::applyMidi(const std::uint8_t* bytes, int size) {
    if (midi_ == nullptr || size <= 0) return;
    int idle = 0;
    if (!rendering_.compareExchange(idle, 1, std::memory_order_acquire)) {
        noteMidiLost();
        return;
    }
    if (notesOffOwed_ != 0) sendNotesOff();
    midi_(handle_, bytes, size, midiUserData_);
    rendering_.store(0, std::memory_order_release);
}

void Renderer::noteMidiLost(int count) {
    if (count <= 0) return;
    int seen = midiLost; // several threads may lose MIDI at once: a route changing
    // Retries until no other thread added between the read and the write.
    while (!midiLost.compareExchange(seen, seen + count)) {
    }
    notesOffOwed_ = 1;
}

void Renderer::sendNotesOff() {
    notesOffOwed_ = 0;
    if (midi_ != nullptr) midi_(handle_, ALL_NOTES_OFF, int(sizeof ALL_NOTES_OFF), midiUserData_);
}

void Renderer::endMidiRoute() {
    // Dropped messages count as lost, which owes notes off even when the flag is taken below.
    noteMidiLost(stampedMidi.clear());
    int idle = 0;
    if (!rendering_.compareExchange(idle, 1, std::memory_order_acquire)) {
        notesOffOwed_ = 1; // a server's thread still on its way out: at the next render
        return;
    }
    sendNotesOff();
    rendering_.store(0, std::memory_order_release);
}

void Renderer::requestStop() {
    stopping_ = 1;
    if (wakeFd_ >= 0) {
        const uint64_t one = 1;
        const ssize_t written = write(wakeFd_, &one, sizeof one);
        (void)written; // a counter at its limit is readable already
    }
}

void Renderer::rearm() {
    if (wakeFd_ >= 0) {
        uint64_t count = 0;
        const ssize_t drained = read(wakeFd_, &count, sizeof count);
        (void)drained; // nothing to drain: no stop was asked
    }
    // Resets the stop and every figure, so a new stream starts from zero.
    stopping_ = 0;
    glitches = 0;
    freezes = 0;
    longestQueueFrames = 0;
    midiLost = 0;
    lastFreezeNs_ = 0;
}

void Renderer::noteGlitch(int64_t stallFrames, int64_t ns, int dropouts) {
    glitches = glitches + dropouts;
    noteStall(stallFrames, ns);
}

void Renderer::noteStall(int64_t stallFrames, int64_t ns) {
    policy_.noteStall(stallFrames, ns);
    // For example, 960 frames at 48000 Hz is 20 ms, just a freeze.
    const int64_t stallNs = stallFrames * 1'000'000'000 / rate_;
    // The second test counts a freeze only if the last one ended before this stall began, so
    // outputs reporting one stall count it once.
    if (stallNs >= FREEZE_NS && ns - lastFreezeNs_ > stallNs + FREEZE_NS) {
        freezes = freezes + 1;
        lastFreezeNs_ = ns;
    }
}

int Renderer::longestQueue() const {
    // At 48000 Hz that is 4800 frames, never more than the stream's length.
    return std::min(frames_, rate_ * LONGEST_QUEUE_MS / 1000);
}

void Renderer::grant(const Layout& granted) {
    const int longest = granted.longestFrames > 0 ? std::min(granted.longestFrames, longestQueue())
                                                  : longestQueue();
    policy_.setDevice(std::min(granted.startFrames, frames_), granted.periodFrames, longest);
    // The clock starts over, so renderBlock's stamps are not read against an earlier device's
    // timing.
    blockClock_.restart();
}

void Renderer::setLayout(int period, int queue) {
    periodFrames = period;
    queueFrames = queue;
    // Only grows until rearm().
    longestQueueFrames = std::max<int>(longestQueueFrames, queue);
}

} // namespace sound
