#pragma once

#include "common/shared.hpp"
#include "platform/sound/block_clock.hpp"
#include "platform/sound/fsound.h"
#include "platform/sound/queue_policy.hpp"
#include "platform/sound/stamped_midi.hpp"

#include <cstdint>
#include <memory>
#include <utility>

namespace sound {

// The longest queue worth having for a player, in ms: beyond it a key comes too late to
// play with, so a longer stall is heard as a gap (and counted) rather than held.
inline constexpr int LONGEST_QUEUE_MS = 100;
// A stall at least this long (ns) counts as a freeze of the machine in the figures.
inline constexpr int64_t FREEZE_NS = 20'000'000;

// What a device granted an output: the queue it starts with and never goes below, and
// the granularity of its queue, both in frames; the longest queue it can keep, 0 for
// as long as the stream allows.
struct Layout {
    int startFrames;
    int periodFrames;
    int longestFrames = 0;
};

// A stream as its outputs see it: the one place where frames are made, the facts the
// outputs report and the one policy that turns them into the queue to keep, and the
// stream's figures, which outlive every output and route it plays through.
class Renderer {
  public:
    Renderer(FSOUND_STREAM* handle, FSOUND_STREAMCALLBACK callback, void* userData, int frames,
             int rate);
    ~Renderer();
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    int frames() const { return frames_; } // the stream's length: the most one call renders
    int rate() const { return rate_; }     // frames per second
    // The longest queue worth keeping, in frames: a player's limit, within the stream.
    int longestQueue() const;

    // Any thread that drives an output, one at a time: fills `frames` frames (at most the
    // stream's length) at `samples` through the stream's callback and returns how many;
    // `offset` is where they start in the buffer the output plays (0 for a buffer's first
    // frames), which the callback may ask with FSOUND_Stream_GetBufferOffset.
    // Allocates nothing, takes no lock and never waits: a thread that comes while another
    // renders gets 0 and plays silence. Every call hands the engine's state on, the
    // noise generator's included, to the next caller, on whatever thread it runs.
    int render(int16_t* samples, int frames, int offset = 0);
    // The rendering thread, from the stream's callbacks: the `offset` of the render under way.
    int bufferOffset() const { return bufferOffset_; }
    // Mixer thread, for a push output: a block of `frames` frames (at most the stream's
    // length) into block(), and returns how many. MIDI that came to stampedMidi is
    // played a block after it came, at the frame the stream rendered at that moment, so
    // that notes keep their spacing; what came too late for that plays at once.
    int renderBlock(int frames);
    // MIDI from an input of its own, for renderBlock().
    StampedMidi stampedMidi;
    // Any thread that renders, between two calls of render(): hands one MIDI message on
    // to the stream's MIDI callback, if it has one. The same rules as render(): a
    // message that comes while another thread renders (a route changing) is lost, and
    // counted as noteMidiLost() counts it.
    void applyMidi(const std::uint8_t* bytes, int size);
    // Any thread: `count` MIDI messages (or pieces of them) that reached the stream and
    // will never be played: a full queue, a cycle with more than an output holds, a route
    // not yet playing. Counted in midiLost; and since one of them may have been a note-off,
    // the stream's MIDI callback gets all notes off (B0 7B 00) before the next frames.
    void noteMidiLost(int count = 1);
    // Mixer thread, while no output renders: the route that carried MIDI has ended (its
    // server lost, the driver changed, the stream stopping). Nothing of it can come any
    // more, a note-off included: MIDI still queued is dropped (counted as lost) and the
    // MIDI callback gets all notes off, so that no key stays held.
    void endMidiRoute();
    // Main thread, before the stream plays: the callback that takes MIDI messages.
    void setMidi(FSOUND_MIDICALLBACK callback, void* userData) {
        midi_ = callback;
        midiUserData_ = userData;
    }
    bool takesMidi() const { return midi_ != nullptr; }
    // The mixer thread's block: room for the stream's length.
    int16_t* block() { return block_.get(); }

    // Any thread: tells the outputs to stop, and wakes whoever waits on wakeFd().
    void requestStop();
    bool stopping() const { return stopping_ != 0; }
    // A descriptor that becomes readable once a stop is asked for; -1 when there is none.
    int wakeFd() const { return wakeFd_; }
    // Main thread, before the stream plays: no stop asked, the figures of a new stream.
    void rearm();

    // Mixer thread: the facts outputs report.
    // Dropouts (one unless said): counted, and the stall that caused them (frames) is
    // learned.
    void noteGlitch(int64_t stallFrames, int64_t ns, int dropouts = 1);
    // A stall without a dropout seen (yet): learned, and counted as a freeze if long.
    void noteStall(int64_t stallFrames, int64_t ns);
    // The layout an output's device granted: the policy's start, floor and steps. What
    // the policy learned from earlier routes stays.
    void grant(const Layout& granted);
    // The queue to keep now, in frames.
    int queueTarget(int64_t ns) { return policy_.queue(ns); }
    // The layout an output applies: frames per period and frames queued.
    void setLayout(int periodFrames, int queueFrames);
    // The mixer's round took long on purpose (a device played out its queue): its length
    // is no stall. takeExcuse() tells, once.
    void excuseRound() { roundExcused_ = true; }
    bool takeExcuse() { return std::exchange(roundExcused_, false); }

    // Figures, written by the outputs' threads, readable from any thread.
    Shared<int> glitches;           // dropouts heard, whatever route they came on
    Shared<int> freezes;            // stalls of FREEZE_NS or more seen
    Shared<int> queueFrames;        // frames kept ahead of the speaker now
    Shared<int> longestQueueFrames; // the longest queue kept since the stream started
    Shared<int> periodFrames;       // frames asked of the callback per call
    Shared<int> delayFrames;        // frames from the last one rendered to the speaker, as
                                    // the device or its server last reported
    Shared<int> midiLost;           // MIDI messages that reached the stream and were not
                                    // played (each answered by all notes off)

  private:
    FSOUND_STREAM* handle_;
    FSOUND_STREAMCALLBACK callback_;
    void* userData_;
    int frames_;
    int rate_;
    std::unique_ptr<int16_t[]> block_;
    FSOUND_MIDICALLBACK midi_ = nullptr;
    void* midiUserData_ = nullptr;
    // Hands all notes off to the MIDI callback, unless there is none. The rendering thread.
    void sendNotesOff();
    // Owed notes off, and the stamped input's losses, handed on before the next frames.
    void settleMidiLosses();

    Shared<int> rendering_ = 0;    // 1 while a thread renders; hands the state on
    Shared<int> notesOffOwed_ = 0; // 1 after a MIDI loss, until all notes off is sent
    Shared<int> bufferOffset_ = 0; // of the render under way
    Shared<int> stopping_ = 0;
    int wakeFd_ = -1;
    QueuePolicy policy_;
    int64_t lastFreezeNs_ = 0; // one freeze seen by several outputs counts once
    BlockClock blockClock_;    // mixer thread only
    int64_t blockFrames_ = 0;  // frames renderBlock() has rendered
    bool roundExcused_ = false;
};

} // namespace sound
