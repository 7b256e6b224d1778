#pragma once

#include "common/midi_parser.hpp"

#include <cstdint>

// What one MIDI message asks of a mono synth.
struct NoteAction {
    enum Kind {
        NONE,
        TRIGGER, // a key pressed: it sounds
        RETURN,  // the sounding key let go: back to the key held before it
        RELEASE, // no key left held: the note fades
        SILENCE, // all sound off: quiet at once, no fade
        BEND,
    };
    Kind kind = NONE;
    int note = 0;             // TRIGGER, RETURN: MIDI key to sound, 0..127 (played as key - 11)
    int velocity = 0;         // TRIGGER, RETURN: the key's velocity when pressed, 1..127
    int bend = 0;             // BEND: pitch wheel from its centre, -8192..8191
    bool bendCentred = false; // besides the kind: the pitch wheel is back at its centre

    bool operator==(const NoteAction&) const = default;
};

// The note logic of a mono synth with last-note priority: the most recent key held
// sounds, releasing it returns to the one held before, and the sustain pedal holds a
// released key until the pedal comes up. Every MIDI channel is taken alike.
// Real-time safe: fixed storage, no allocation, no lock, nothing printed.
class MonoNotes {
  public:
    // Takes one message and returns the one action it asks for, NONE when it asks for nothing.
    NoteAction apply(const MidiMessage& message);
    // Forgets every key and the pedal, as after all notes off, without an action.
    void reset();
    // The key that sounds, held or held over by the pedal; -1 when none does.
    int soundingKey() const { return soundingKey_; }
    // Its velocity when pressed.
    int soundingVelocity() const { return soundingKey_ < 0 ? 0 : velocities[soundingKey_]; }

  private:
    static constexpr int KEYS = 128;

    NoteAction pressKey(int key, int velocity);
    NoteAction releaseKey(int key);
    NoteAction movePedal(bool down);
    NoteAction allNotesOff();
    NoteAction resetControllers();
    NoteAction returnToHeldKey(); // sounds the most recent key held, or releases if none
    bool forgetKey(int key);      // false if the key was not held

    std::uint8_t heldKeys[KEYS] = {};   // keys down, in the order pressed, oldest first
    std::uint8_t velocities[KEYS] = {}; // each key's velocity when last pressed
    int heldCount = 0;
    int soundingKey_ = -1;        // key the synth plays, -1 once released
    bool pedalDown = false;       // sustain pedal, CC 64
    bool heldByPedalOnly = false; // the sounding key is up, the pedal holds it
};
