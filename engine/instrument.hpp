#pragma once

#include "common/shared.hpp"
#include "engine/mono_notes.hpp"
#include "engine/parameters.hpp"
#include "engine/random.hpp"
#include "engine/synth.hpp"
#include "engine/tuning.hpp"
#include "engine/vca.hpp"

#include <cmath>
#include <cstdint>
#include <string>

// A sample truncated toward zero and held to the 16-bit range: an overshoot clips
// instead of wrapping to full scale of the other sign. Not a number is silence.
inline std::int16_t toSample(float v) {
    if (std::isnan(v)) return 0;
    if (v >= 32767.0f) return 32767;
    if (v <= -32768.0f) return -32768;
    return static_cast<std::int16_t>(v);
}

// One frame of sound: the envelope, then the voices, one tick on; returns the 16-bit
// sample that both channels carry. The caller has handed the synth's noise state to its
// thread (RandomStateInUse). Rendering thread.
inline std::int16_t nextFrame(Synth& synth, Vca& vca) {
    vca.tick();
    synth.tick();
    // The product of two single-precision values is exact in double precision: at a
    // loudness of 1 this is the single-precision product of sample and level.
    return toSample(float(double(synth.out) * vca.level * vca.loudness));
}

// One MIDI message at a frame of the block being rendered.
struct TimedMidi {
    int frame = 0; // frames from the block's start
    int size = 0;  // bytes, 1 to 3
    std::uint8_t bytes[3] = {};
};

// What the envelope did on the rendering thread, for the main thread to print in order.
enum class NoteNotice : std::uint8_t { TRIGGERED, RELEASED };

// Notices with one writer (the rendering thread) and one reader (the main thread); a
// notice that finds the queue full is dropped rather than waited for. Nobody need read
// it: a host that prints nothing leaves it full.
class NoticeQueue {
  public:
    void push(NoteNotice notice) {
        const std::uint32_t head = head_.load(std::memory_order_relaxed);
        if (head - tail_.load(std::memory_order_acquire) == SIZE) return;
        items_[head % SIZE] = notice;
        head_.store(head + 1, std::memory_order_release);
    }
    bool pop(NoteNotice& notice) {
        const std::uint32_t tail = tail_.load(std::memory_order_relaxed);
        if (tail == head_.load(std::memory_order_acquire)) return false;
        notice = items_[tail % SIZE];
        tail_.store(tail + 1, std::memory_order_release);
        return true;
    }

  private:
    static constexpr std::uint32_t SIZE = 256;
    NoteNotice items_[SIZE] = {};
    Shared<std::uint32_t> head_ = 0; // written by the rendering thread
    Shared<std::uint32_t> tail_ = 0; // written by the main thread
};

// One whole synthesizer: the default patch's five oscillators in two voices, the
// envelope, and the one mono instrument that the window keys, the random pairs and MIDI
// play under last-note priority: the most recent key pressed sounds, whichever source it
// came from, and no source's release cuts a key that another still holds. A window key or
// a random pair plays exactly as without MIDI; MIDI plays note m on both voices as note
// number m - 11 (MIDI 69 is 440 Hz), restarting the envelope at a loudness from its
// velocity, and the pitch wheel bends both carriers by up to 2 semitones.
//
// Instances share nothing: a process may render several side by side. The program keeps
// one, whose parts its global references name; a plugin or an offline render keeps its
// own. Nothing here prints, allocates after construction or takes a lock.
class Instrument {
  public:
    Instrument();
    Instrument(const Instrument&) = delete; // the voices point into the instrument
    Instrument& operator=(const Instrument&) = delete;

    // Rendering thread. Renders `frames` frames, applying each of `events` (in frame order)
    // at its frame: the block is rendered in pieces between them. An event past the block
    // plays at its end. 16-bit stereo, left then right.
    void render(const TimedMidi* events, int count, std::int16_t* stereo, int frames);
    // As above, each channel as floats: the 16-bit samples scaled by 1/32768.
    void render(const TimedMidi* events, int count, float* left, float* right, int frames);
    // One whole MIDI message, between two frames. Rendering thread.
    void playMidi(const std::uint8_t* bytes, int size);
    // Before each piece of sound: once a window key has come up, goes back to the MIDI key
    // still held, if any (the window key's release has faded it meanwhile). Rendering thread.
    void followWindowKeys();

    // Main thread, as a window key goes down, before its trig: the notes it plays on voices 0
    // and 1, for a MIDI release to come back to while the key is held.
    void windowKeyDown(int note0, int note1);
    // Main thread, as a window key comes up: true when its release is to be played (untrig),
    // false when a MIDI key pressed after it sounds, which this release must not cut. Call
    // windowKeyReleased() after the untrig, or in its place.
    bool windowKeyUp();
    void windowKeyReleased();
    // Main thread: what MIDI did to the envelope, oldest first; false when nothing is left.
    bool nextNotice(NoteNotice& notice) { return notices_.pop(notice); }

    // MIDI keys play these frequencies (Hz, one per key; 0: the key is silent) instead of
    // their equal-tempered notes; the window keys and random pairs keep theirs. Before
    // the rendering starts.
    void setTuning(const double (&hz)[128]);
    void clearTuning(); // back to the equal-tempered notes
    // Plays `tuning`: twelve equal steps at 440 Hz as no tuning at all, any other through
    // setTuning. False, changing nothing, when its reference key is unmapped (`error` says so).
    bool tune(const Tuning& tuning, std::string& error);

    // Program change n loads program n: `values` (one per row of the table of parameters,
    // checked by the caller) become program `number` (0 to 127). Main thread; a program
    // is set once before the rendering thread can ask for it, or appended after the last.
    void setProgram(int number, const float* values);
    int programCount() const { return programCount_.load(std::memory_order_acquire); }

    // MIDI learn: the next controller moved (not the pedal, bank select or a channel mode
    // message) is bound to parameter `id`, and no other controller stays bound to it. Main thread.
    void armLearning(int id) { learning_ = id; }
    // The controller bound since the last call, or -1. Main thread.
    int takeLearned() { return learned_.exchange(-1); }

    // Voice 0's carrier and its modulators, as the console keys tune them.
    Vco& osc1() { return oscillators_.osc1; }
    Vco& lfo1() { return oscillators_.phaseLfo; }     // modulator 0, "PHASE"
    Vco& lfo2() { return oscillators_.frequencyLfo; } // modulator 1, "FREQUENCE"
    Vco& lfo3() { return oscillators_.amplitudeLfo; } // modulator 2, "AMPLITUDE"

  private:
    DefaultOscillators oscillators_;

  public:
    Synth synth{oscillators_};
    Vca vca;
    Shared<float> bendRange = 2.0f;           // the pitch wheel's full throw, semitones
    Shared<float> velocitySensitivity = 1.0f; // 1: loudness = velocity / 127; 0: always 1
    // The parameter (engine/parameters.hpp) each MIDI controller sets, -1 for none; the
    // default map until the program loads or learns another. Written by the main thread.
    Shared<std::int32_t> controllerMap[128];

  private:
    template <typename Store>
    void renderPieces(const TimedMidi* events, int count, int frames, Store store);
    bool midiSounds() const;
    void applyController(int controller, int position);
    bool sound(int note0, int note1, float loudness);
    void soundMidiKey(int key, int velocity);
    void release();
    void releaseMidiKey();
    void apply(const NoteAction& action);

    void loadProgram(int number);

    NoticeQueue notices_;
    double tunedHz_[128] = {};
    bool tuned_ = false;
    Shared<float>
        programs_[128][PARAMETER_COUNT]; // [program][parameter], written ahead by the main thread
    Shared<std::int32_t> programCount_ = 0;
    Shared<std::int32_t> learning_ = -1; // the parameter to bind, -1 when not learning
    Shared<std::int32_t> learned_ = -1;  // the controller bound, for the main thread
    // The window keys as the rendering thread sees them, in one word: bit 0 while a key is
    // held (from its press to the next release, as the window keys play), the notes it
    // plays on voices 0 and 1 in bits 1 to 7 and 8 to 14. Written by the main thread.
    Shared<std::uint32_t> windowKey_ = 0;
    Shared<std::uint32_t> windowReleases_ = 0; // window key releases played, main thread
    // The envelope's note count when MIDI last started the note that sounds; 0 once MIDI
    // has let it go. While it equals vca.notesStarted(), MIDI's key is the one that sounds.
    Shared<std::uint32_t> midiNote_ = 0;
    MonoNotes notes_;                      // rendering thread only
    std::uint32_t windowReleasesSeen_ = 0; // rendering thread only
};

template <typename Store>
void Instrument::renderPieces(const TimedMidi* events, int count, int frames, Store store) {
    const RandomStateInUse noise(synth.noiseState);
    int done = 0, next = 0;
    while (done < frames) {
        while (next < count && events[next].frame <= done) {
            playMidi(events[next].bytes, events[next].size);
            ++next;
        }
        const int until = next < count && events[next].frame < frames ? events[next].frame : frames;
        followWindowKeys();
        for (; done < until; ++done)
            store(done, nextFrame(synth, vca));
    }
    for (; next < count; ++next)
        playMidi(events[next].bytes, events[next].size);
}
