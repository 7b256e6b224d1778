#pragma once

#include "common/shared.hpp"

#include <cstdint>

// Envelope stages. The stage is not stored: each tick derives it afresh.
enum Stage : int {
    STAGE_END = -1,
    STAGE_ATTACK = 0,
    STAGE_DECAY = 1,
    STAGE_SUSTAIN = 2,
    STAGE_RELEASE = 3,
};

// The envelope amplifier: its level is the gain of the whole output. Its clock runs
// only while the level rises or falls; sustain and release hold it still, so an
// envelope ends by itself only at the end of its decay. One clock unit is 200 ticks.
class Vca {
  public:
    Vca() = default; // main thread, before the stream starts

    int tick();    // one frame; 0 when no envelope runs, 1 otherwise. Rendering thread
    void trig();   // starts a note from level 0 and clock 0. Main thread
    void untrig(); // releases the note. Main thread
    // Starts a note as trig does, at `loudness`, between two ticks of the rendering thread:
    // prints nothing and never waits. A trig of the main thread under way this moment
    // stands for both: then false. Rendering thread
    bool trigFromRenderer(float noteLoudness);
    // Silences the note at once, as if it had been released and had faded out: level 0,
    // released, still active, so no new note starts by itself. Prints nothing and never
    // waits; a trig under way this moment wins. Rendering thread
    void silenceFromRenderer();
    // Notes started so far, by trig or trigFromRenderer: a thread that started one knows
    // it still sounds while this stays the count it saw. Any thread
    std::uint32_t notesStarted() const { return restarts.load(std::memory_order_acquire) / 2; }
    void print() const; // one status line: attack, decay, sustain. Main thread

    Shared<float> clock = 0.0f;        // envelope time, clock units; never negative
    Shared<std::int32_t> active = 0;   // 1 while an envelope runs, 0 when idle
    Shared<std::int32_t> released = 0; // non-zero after untrig
    Shared<float> level = 0.0f;        // current gain
    Shared<float> attack = 10.0f;      // length of the rise, clock units
    Shared<float> peak = 1.0f;         // level at the end of the rise
    Shared<float> decay = 400.0f;      // length of the fall from peak to 0, clock units
    Shared<float> sustain = 0.0f;      // sustain level; 0: no sustain, decay to the end
    Shared<float> release = 1500.0f;   // 0 silences a released note at once, else it fades
    Shared<float> loudness = 1.0f;     // the note's gain from its key's velocity, 0..1

  private:
    static constexpr double CLOCK_STEP = 0.005; // clock units per tick

    // Two per trig, and odd while trig or a tick stores clock, level and active: a tick
    // stores its frame only if no trig has come since it began, and trig waits out a
    // frame being stored, so a restart is never lost or half-applied.
    Shared<std::uint32_t> restarts = 0;
};

inline int Vca::tick() {
    // Read first, so that every field below is at least as new as the note it counts.
    const std::uint32_t note = restarts.load(std::memory_order_acquire);
    if (active != 1) {
        level = 0.0f; // a restart's own level, so a concurrent trig loses nothing
        return 0;
    }
    // One snapshot per tick: a key may change a parameter while the tick runs.
    const float c = clock, l = level, a = attack, p = peak, d = decay, s = sustain, r = release;
    const float ad = float(double(a) + d);

    Stage stage = STAGE_END;
    if (c < a)
        stage = STAGE_ATTACK;
    else if (c < ad)
        stage = released != 0 ? STAGE_RELEASE : (s == 0.0f ? STAGE_DECAY : STAGE_SUSTAIN);
    if (double(a) + r + ad <= c) stage = STAGE_END;

    float newLevel = l, newClock = c;
    std::int32_t newActive = 1;
    switch (stage) {
    case STAGE_ATTACK:
        newLevel = float(double(c) * p / a);
        newClock = float(c + CLOCK_STEP);
        break;
    case STAGE_DECAY:
        newLevel = float(p - (double(c) - a) * p / d);
        newClock = float(c + CLOCK_STEP);
        break;
    case STAGE_SUSTAIN:
        if (released != 0) break; // released since the stage was chosen: nothing changes
        newLevel = l > s ? float(l - double(l) / 1000.0) : float(double(p) * s);
        break;
    case STAGE_RELEASE: newLevel = r != 0.0f ? float(l - double(l) / 100000.0) : 0.0f; break;
    case STAGE_END:
        newLevel = 0.0f;
        newActive = 0;
        break;
    }

    // Commit the frame, unless a trig has begun or ended since `note` was read: the
    // restart wins and this frame is dropped.
    std::uint32_t expected = note;
    if (note % 2 != 0 || !restarts.compareExchange(expected, note + 1)) return 1;
    level = newLevel;
    clock = newClock;
    active = newActive;
    restarts.store(note, std::memory_order_release);
    return 1;
}
