/*
 * Defines the program's shared object pointers, all null until start-up sets them, and aims the
 * console-tuned oscillators at voice 0.
 */
#include "audio/globals.hpp"

Instrument* gInstrument = nullptr;
Synth* gSynth = nullptr;
Vca* gVca = nullptr;
SDL_Surface* gScreen = nullptr;
Vco* gOsc1 = nullptr;
Vco* gLfo1 = nullptr;
Vco* gLfo2 = nullptr;
Vco* gLfo3 = nullptr;

// gSynth must already be set: it is used without a check.
void pointAtFirstVoice() {
    Voice& voice0 = gSynth->voices[0];
    gOsc1 = voice0.carrier;
    gLfo1 = voice0.mods[0];
    gLfo2 = voice0.mods[1];
    gLfo3 = voice0.mods[2];
}
