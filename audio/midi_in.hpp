#pragma once

#include "platform/sound/fsound.h"

// The program's note sources on its one instrument, gInstrument (engine/instrument.hpp
// says how they play together): the stream's MIDI callback, and the window keys' side.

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
