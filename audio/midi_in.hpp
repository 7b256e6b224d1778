#pragma once

#include "platform/sound/fsound.h"

// The one mono instrument that the window keys, the random pairs and MIDI play, under
// last-note priority: the most recent key pressed sounds, whichever source it came from,
// and no source's release cuts a key that another still holds. A window key or a random
// pair plays exactly as without MIDI; MIDI plays note m on both voices as note number
// m - 11 (MIDI 69 is 440 Hz), restarting the envelope at a loudness from its velocity,
// and the pitch wheel bends both carriers by up to 2 semitones.

// The stream's MIDI callback, for one whole message: rendering thread, no allocation, no
// lock, no output.
void playMidi(FSOUND_STREAM* stream, const unsigned char* bytes, int size, void* userData);
// Rendering thread, before each piece of sound: once a window key has come up, goes back
// to the MIDI key still held, if any (the window key's release has faded it meanwhile).
void followWindowKeys();
// Main thread: prints what MIDI did to the envelope since the last call, in order, as a
// window key does ("\nTRIG\n", "UNTRIG\n").
void printMidiNotices();

// Main thread, as a window key goes down, before its trig: the notes it plays on voices 0
// and 1, for a MIDI release to come back to while the key is held.
void windowKeyDown(int note0, int note1);
// Main thread, as a window key comes up: true when its release is to be played (untrig),
// false when a MIDI key pressed after it sounds, which this release must not cut. Call
// windowKeyReleased() after the untrig, or in its place.
bool windowKeyUp();
void windowKeyReleased();
