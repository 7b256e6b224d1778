/*
 * Turns MIDI messages into the single NoteAction that a mono, last-note-priority instrument takes.
 * heldKeys stacks the keys held, in press order and with no key twice; the top one sounds. The
 * sustain pedal can keep the sounding key after its note-off until the pedal comes up.
 */
#include "engine/mono_notes.hpp"

namespace {

constexpr int SUSTAIN_PEDAL = 64;
constexpr int ALL_SOUND_OFF = 120;
constexpr int RESET_ALL_CONTROLLERS = 121;
constexpr int ALL_NOTES_OFF = 123;
constexpr int BEND_CENTRE = 8192; // 14-bit pitch wheel value at rest

} // namespace

NoteAction MonoNotes::apply(const MidiMessage& message) {
    const int key = message.data1 & 0x7F;
    const int value = message.data2 & 0x7F;
    switch (message.status & 0xF0) {
    case 0x80: return releaseKey(key);
    // A note-on with velocity 0 is a note-off.
    case 0x90: return value > 0 ? pressKey(key, value) : releaseKey(key);
    case 0xB0:
        if (key == SUSTAIN_PEDAL) return movePedal(value >= 64);
        if (key == ALL_NOTES_OFF) return allNotesOff();
        if (key == ALL_SOUND_OFF) {
            reset();
            return {NoteAction::SILENCE, 0, 0, 0};
        }
        if (key == RESET_ALL_CONTROLLERS) return resetControllers();
        return {};
    // The 14-bit wheel value is data2 << 7 | data1, less 8192: the bytes 0x00, 0x40 give 0, and
    // the range runs from -8192 to 8191.
    case 0xE0: return {NoteAction::BEND, 0, 0, (value << 7 | key) - BEND_CENTRE};
    default: return {}; // aftertouch, program change, system and real-time messages
    }
}

void MonoNotes::reset() {
    heldCount = 0;
    soundingKey_ = -1;
    pedalDown = false;
    heldByPedalOnly = false;
}

NoteAction MonoNotes::pressKey(int key, int velocity) {
    forgetKey(key); // a key pressed again without its note-off moves to the top
    heldKeys[heldCount++] = std::uint8_t(key);
    velocities[key] = std::uint8_t(velocity);
    soundingKey_ = key;
    // A new key takes over from a note the pedal was keeping, so that note is no longer kept.
    heldByPedalOnly = false;
    return {NoteAction::TRIGGER, key, velocity, 0};
}

NoteAction MonoNotes::releaseKey(int key) {
    // A key that is not held gives nothing; a held key that is not sounding just leaves the stack.
    if (!forgetKey(key) || key != soundingKey_) return {};
    if (pedalDown) {
        // The pedal keeps the note, and the return or release waits for the pedal to come up.
        heldByPedalOnly = true;
        return {};
    }
    return returnToHeldKey();
}

NoteAction MonoNotes::movePedal(bool down) {
    pedalDown = down;
    if (down || !heldByPedalOnly) return {};
    heldByPedalOnly = false;
    return returnToHeldKey();
}

NoteAction MonoNotes::allNotesOff() {
    const bool sounding = soundingKey_ >= 0;
    reset();
    // reset also lifts the pedal; nothing is released when no key was sounding.
    if (sounding) return {NoteAction::RELEASE, 0, 0, 0};
    return {};
}

// The controllers a player moves back to rest: the pitch wheel and the pedal. Keys held
// stay held.
NoteAction MonoNotes::resetControllers() {
    NoteAction action = movePedal(false);
    action.bendCentred = true;
    return action;
}

NoteAction MonoNotes::returnToHeldKey() {
    if (heldCount == 0) {
        soundingKey_ = -1;
        return {NoteAction::RELEASE, 0, 0, 0};
    }
    soundingKey_ = heldKeys[heldCount - 1];
    // The key returned to plays at the velocity of its last press.
    return {NoteAction::RETURN, soundingKey_, velocities[soundingKey_], 0};
}

bool MonoNotes::forgetKey(int key) {
    for (int i = 0; i < heldCount; ++i) {
        if (heldKeys[i] != key) continue;
        // The keys above it move down one place, keeping their press order.
        for (int j = i + 1; j < heldCount; ++j)
            heldKeys[j - 1] = heldKeys[j];
        --heldCount;
        return true;
    }
    return false;
}
