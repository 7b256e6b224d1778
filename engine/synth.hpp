#pragma once

#include "engine/voice.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

// The five oscillators of the default patch, in the order the patch listing's table
// gives them.
struct DefaultOscillators {
    Vco osc1{1.0f, 440.0f, SINE}; // carrier of voice 0
    Vco amplitudeLfo{1.0f, 0.0f, SINE};
    Vco frequencyLfo{1.0f, 0.0f, SINE};
    Vco phaseLfo{1.0f, 0.0f, SINE};
    Vco osc2{1.0f, 880.0f, SINE}; // carrier of voice 1
};

// The sound source: an ordered list of voices whose carriers are summed, scaled to
// the range of 16-bit samples. Built once with the default patch; the lists never
// change afterwards, only the notes and the oscillators' fields.
class Synth {
  public:
    // Builds the default patch on oscillators of its own, never freed, and prints its
    // listing: the program's synth. Main thread, first of all.
    Synth();
    // Builds the default patch on `oscillators`, which must outlive the synth; prints
    // nothing. An instrument's synth.
    explicit Synth(DefaultOscillators& oscillators);

    void tick();             // one frame: every voice, summed into out. Rendering thread
    void printPatch() const; // the carriers and their modulators, one line each. Main thread

    // Note numbers from TUNED_NOTE_BASE on play key (note - TUNED_NOTE_BASE) of a tuning's
    // table of 128 frequencies, tunedHz, set before the stream starts; null: no tuning.
    static constexpr int TUNED_NOTE_BASE = 1000;
    const double* tunedHz = nullptr;

    float out = 0.0f;          // summed sample of the last tick; rendering thread only
    Shared<float> bend = 1.0f; // every carrier's frequency ratio from the pitch wheel
    std::vector<Voice> voices; // complete before the stream starts, never changed after
    // The noise waveform's generator state: whoever renders the synth draws from it
    // (RandomStateInUse), so its noise is the same whichever thread renders, and one
    // synth's draws never disturb another's. Rendering thread only.
    std::uint32_t noiseState = 1;

  private:
    struct NoteTable {
        static constexpr int SIZE = 128;
        static double compute(int note) {
            return 8.1757989 * std::pow(2.0, (double(note) + 11.0) / 12.0);
        }
        NoteTable() {
            for (int n = 0; n < SIZE; ++n)
                hz[n] = compute(n);
        }
        double hz[SIZE];
    };
    struct TargetRules {
        bool amplitude, frequency, phase;
    };

    static TargetRules rulesFor(const char* target);
    double noteFrequency(int note) const;

    static const NoteTable noteTable; // filled before main, so no tick ever builds it
};

inline void Synth::tick() {
    float sum = 0.0f;
    for (Voice& voice : voices) {
        Vco& carrier = *voice.carrier;
        const int note = voice.note;
        // The actual values are the rendering thread's own, so locals follow each store.
        float aFreq = carrier.freq; // sounds last tick's note frequency in this tick
        float aPhase = carrier.phase;
        float aAmpl = carrier.ampl;
        carrier.aFreq = aFreq;
        carrier.aPhase = aPhase;
        carrier.aAmpl = aAmpl;
        carrier.freq = float(noteFrequency(note) * bend);

        const std::size_t count = voice.mods.size();
        for (std::size_t j = 0; j < count; ++j) {
            Vco& mod = *voice.mods[j];
            const float modFreq = mod.freq, modPhase = mod.phase, modAmpl = mod.ampl;
            mod.aFreq = modFreq;
            mod.aPhase = modPhase;
            mod.aAmpl = modAmpl;
            const double o = mod.next(modFreq, modPhase, modAmpl);
            if (&mod == &carrier) { // a carrier that modulates itself was just reset
                aFreq = carrier.aFreq;
                aPhase = carrier.aPhase;
                aAmpl = carrier.aAmpl;
            }
            // Each rule scales the carrier's actual value by (1 + o); an amplitude modulator
            // acts only while its own amplitude and frequency are both non-zero.
            const TargetRules rules = rulesFor(voice.targets[j]);
            if (rules.amplitude && modAmpl != 0.0f && modFreq != 0.0f) {
                aAmpl = float(o * aAmpl + aAmpl);
                carrier.aAmpl = aAmpl;
            }
            if (rules.frequency) {
                aFreq = float(o * aFreq + aFreq);
                carrier.aFreq = aFreq;
            }
            if (rules.phase) {
                aPhase = float(o * aPhase + aPhase);
                carrier.aPhase = aPhase;
            }
        }
        sum = float(sum + double(carrier.next(aFreq, aPhase, aAmpl)) * 10000.0);
    }
    out = sum;
}

// 8.1757989 Hz (MIDI note 0) times 2^((note + 11) / 12): note 58 is exactly 440 Hz.
// The notes that keys can reach come from a table of the very same values; a tuned key's
// from the tuning's table.
inline double Synth::noteFrequency(int note) const {
    if (note >= 0 && note < NoteTable::SIZE) return noteTable.hz[note];
    if (tunedHz != nullptr && note >= TUNED_NOTE_BASE && note < TUNED_NOTE_BASE + 128)
        return tunedHz[note - TUNED_NOTE_BASE];
    return NoteTable::compute(note);
}

// The names a target text contains. The patch's own three texts are known by address;
// any other text is searched.
inline Synth::TargetRules Synth::rulesFor(const char* target) {
    if (target == TARGET_PHASE) return {false, false, true};
    if (target == TARGET_FREQUENCE) return {false, true, false};
    if (target == TARGET_AMPLITUDE) return {true, false, false};
    return {std::strstr(target, TARGET_AMPLITUDE) != nullptr,
            std::strstr(target, TARGET_FREQUENCE) != nullptr,
            std::strstr(target, TARGET_PHASE) != nullptr};
}
