#pragma once

#include "platform/sound/output.hpp"

#include <atomic>
#include <cstdint>

struct SRC_STATE_tag;

namespace sound {

// What a server's thread saw in its cycles since the mixer last looked, taken whole.
struct CycleFacts {
    int dropouts = 0;            // cycles the sound went without us
    int longestGapFrames = 0;    // the longest wait beyond a cycle that missed one
    int longestRenderFrames = 0; // the longest cycle we rendered past its end
};

// CycleFacts gathered by one thread and taken whole by another: every fact (a dropout
// with the stall that caused it) lands in the same take, never split across two.
class CycleTally {
  public:
    // Server's thread: `dropouts` more, and the longest gap and render so far.
    void add(int dropouts, int gapFrames, int renderFrames) {
        uint64_t seen = packed_.load(std::memory_order_relaxed);
        for (;;) {
            const CycleFacts old = unpack(seen);
            const uint64_t merged =
                pack(CycleFacts{old.dropouts + dropouts, std::max(old.longestGapFrames, gapFrames),
                                std::max(old.longestRenderFrames, renderFrames)});
            if (packed_.compare_exchange_weak(seen, merged, std::memory_order_relaxed)) return;
        }
    }
    // Mixer thread: what was added since the last take.
    CycleFacts take() { return unpack(packed_.exchange(0, std::memory_order_relaxed)); }

  private:
    static constexpr uint64_t DROPOUT_MASK = 0xFF;       // 8 bits, held at 255
    static constexpr uint64_t FRAMES_MASK = 0x0FFF'FFFF; // 28 bits each, held at their most

    static uint64_t pack(const CycleFacts& facts) {
        const auto held = [](int value, uint64_t mask) {
            return std::min<uint64_t>(uint64_t(std::max(value, 0)), mask);
        };
        return held(facts.dropouts, DROPOUT_MASK) | held(facts.longestGapFrames, FRAMES_MASK) << 8 |
               held(facts.longestRenderFrames, FRAMES_MASK) << 36;
    }
    static CycleFacts unpack(uint64_t packed) {
        return CycleFacts{int(packed & DROPOUT_MASK), int(packed >> 8 & FRAMES_MASK),
                          int(packed >> 36 & FRAMES_MASK)};
    }

    static_assert(std::atomic<uint64_t>::is_always_lock_free, "the tally must be lock-free");
    std::atomic<uint64_t> packed_{0};
};

// A MIDI message of a server's cycle: its bytes, valid during the cycle, and its frame.
struct MidiEvent {
    int frame;
    const uint8_t* bytes;
    int size;
};

// What every output whose server calls it back (PipeWire, JACK) does alike: renders
// exactly the frames each cycle asks for, as the server's floats at the server's rate,
// with each MIDI message applied at its frame; times the cycles, and tells the mixer
// thread whether the server still calls. The output keeps only its client and its ports.
class ServerCalls {
  public:
    ServerCalls() = default;
    ~ServerCalls();
    ServerCalls(const ServerCalls&) = delete;
    ServerCalls& operator=(const ServerCalls&) = delete;

    // Mixer thread, before arm(): the server's rate (Hz). Where it is not the stream's,
    // the stream is resampled (libsamplerate's fastest sinc). False when that fails.
    bool setServerRate(int serverRate, int streamRate);
    // The server's frames per frame of the stream.
    double ratio() const { return ratio_; }

    // Mixer thread, before the server may call: cycles render `stream` from now on.
    // `serverCountsDropouts`: the server reports its own dropouts (noteServerDropout);
    // then a late call or a long render is only a stall.
    void arm(Renderer& stream, bool serverCountsDropouts);
    // Mixer thread, once the server's client is closed or given up on: nothing renders
    // any more. The dropouts the server told of since the last report() go to the stream.
    void disarm();

    // Server's thread: the stream being played, or null.
    Renderer* stream() const { return stream_.load(std::memory_order_acquire); }
    // Server's thread, at a cycle's start: the time it began.
    int64_t beginCycle() const { return monotonicNs(); }
    // Server's thread: exactly `frames` frames into `samples`, in calls of at most the
    // stream's length; silence where another thread renders, or before arm().
    void render(int16_t* samples, int frames);
    // Server's thread: a whole cycle of `frames` frames at the server's rate into `left`
    // and `right` (-1 to just under 1), each of the `count` `events` (in order of frame)
    // applied at its own frame: the frames before it are rendered first (where the stream
    // is resampled, to the nearest chunk the resampler asks for). Then endCycle().
    void renderCycle(int64_t startNs, float* left, float* right, int frames,
                     const MidiEvent* events, int count);
    // Server's thread, between two render() calls: one MIDI message for the stream.
    void applyMidi(const uint8_t* bytes, int size) {
        if (Renderer* const playing = stream()) playing->applyMidi(bytes, size);
    }
    // Server's thread, at the end of a cycle of `frames` frames begun at `startNs`: a
    // call a whole cycle later than the last one's end missed a cycle, and a render as
    // long as its cycle made the graph go without; each is a dropout and its stall.
    void endCycle(int64_t startNs, int frames);
    // The server's thread, or its notification thread: a dropout the server reports,
    // `frames` late.
    void noteServerDropout(int frames) { tally_.add(1, frames, 0); }
    // Any thread: the server failed or shut us out.
    void fail() { failed_.store(true, std::memory_order_relaxed); }
    bool failed() const { return failed_.load(std::memory_order_relaxed); }

    // Mixer thread: waits for the first call, running `iterate(dueNs)` (the client's loop,
    // or a plain wait) meanwhile, so that a route that plays nowhere gives way to the
    // next. False when FIRST_CALL_NS pass first, the server fails or the stream stops.
    template <typename Iterate> bool waitForFirstCall(Renderer& stream, Iterate iterate) {
        const int64_t deadline = monotonicNs() + FIRST_CALL_NS;
        while (calls_.load(std::memory_order_relaxed) == 0) {
            if (failed() || stream.stopping() || monotonicNs() > deadline) return false;
            iterate(monotonicNs() + 10'000'000);
        }
        silentNs_ = 0;
        callsSeen_ = calls_.load(std::memory_order_relaxed);
        lastLookNs_ = monotonicNs();
        return true;
    }
    // Mixer thread, each round at `ns` until `dueNs`: hands the stream what the server's
    // thread saw since the last round; gaps between calls are learned as stalls only when
    // `gapsAreStalls` (not while the graph pauses on purpose). False once the server has
    // failed, or has stopped calling for SILENT_NS while the mixer kept time (a freeze of
    // the whole machine stops the mixer too, so a freeze is not taken for silence).
    bool report(Renderer& stream, int64_t ns, int64_t dueNs, bool gapsAreStalls);

  private:
    static constexpr int CHUNK_FRAMES = 256; // frames rendered at a time for a cycle
    // Server's thread, for the resampler: the next frames at the stream's rate.
    static long supply(void* self, float** data);

    static constexpr int64_t FIRST_CALL_NS = 2'000'000'000; // a client never called plays nowhere
    static constexpr int64_t SILENT_NS = 100'000'000;

    std::atomic<Renderer*> stream_{nullptr}; // the stream the cycles render
    std::atomic<bool> failed_{false};
    std::atomic<int> calls_{0}; // cycles since arm()
    CycleTally tally_;
    bool serverCountsDropouts_ = false;
    int64_t lastCallEndNs_ = 0;          // server's thread only
    int renderedInCycle_ = 0;            // server's thread only: the stream's frames so far
    SRC_STATE_tag* resampler_ = nullptr; // only where the server's rate is not the stream's
    double ratio_ = 1;
    // The server's thread's own, for a chunk: the stream's frames, and as floats.
    int16_t rendered_[2 * CHUNK_FRAMES] = {};
    float input_[2 * CHUNK_FRAMES] = {};
    float interleaved_[2 * CHUNK_FRAMES] = {};
    // Mixer thread only.
    int callsSeen_ = 0;
    int64_t silentNs_ = 0; // how long the mixer has kept time without a call
    int64_t lastLookNs_ = 0;
};

} // namespace sound
