#pragma once

#include "platform/sound/fsound.h"

// MIDI played on the synth as a mono synth plays it: the most recent key held sounds on
// both voices (MIDI note m as note number m - 11, so MIDI 69 is 440 Hz), restarting the
// envelope at a loudness from its velocity; the pitch wheel bends both carriers by up to
// 2 semitones. The stream's MIDI callback: rendering thread, no allocation, no lock, no
// output.
void playMidi(FSOUND_STREAM* stream, const unsigned char* bytes, int size, void* userData);
// Main thread: prints what MIDI did to the envelope since the last call, in order, as a
// window key does ("\nTRIG\n", "UNTRIG\n").
void printMidiNotices();
