#pragma once

#include <cstddef>

class Instrument;

// Every parameter a player can set, one row each. The console keys, the controller map,
// patch files and the manual page's table all come from this table.
struct Parameter {
    const char* name; // in patch files, plugin ports and the manual page
    const char* unit;
    // A controller's full travel (0 to 127) and a plugin port's range.
    float minimum, maximum;
    // What a patch may hold: every value the console keys reach from the default (they
    // step without bound; 0.0001 and below count as 0 where the keys floor them).
    float lowest, highest;
    float defaultValue;
    char upKey, downKey; // console keys; 0 where none. Sustain's down key sets 0
    double step;         // console keys' step; waveforms cycle 1 to 5 by their up key
    int controller;      // the default map's MIDI controller number
    bool waveform;       // a whole number, 1 to 5 (Waveform); otherwise continuous
};

enum ParameterId : int {
    ATTACK,
    DECAY,
    SUSTAIN,
    OSC1_AMPLITUDE,
    OSC1_WAVEFORM,
    LFO1_FREQUENCY,
    LFO1_AMPLITUDE,
    LFO1_WAVEFORM,
    LFO2_FREQUENCY,
    LFO2_AMPLITUDE,
    LFO2_WAVEFORM,
    LFO3_FREQUENCY,
    LFO3_AMPLITUDE,
    LFO3_WAVEFORM,
    BEND_RANGE,
    VELOCITY_SENSITIVITY,
    PARAMETER_COUNT
};

extern const Parameter PARAMETERS[PARAMETER_COUNT];

// The row named `name`, or -1.
int findParameter(const char* name);
// The row whose up or down console key is `key`, or -1.
int parameterOfKey(char key);

// A parameter's value as the instrument holds it now. Any thread.
float parameterValue(Instrument& instrument, int id);
// Stores `value` (a waveform's rounded to a whole number) in the instrument's field. Any
// thread: one relaxed store, no allocation, no lock.
void setParameter(Instrument& instrument, int id, float value);
// The value a controller at `position` (0 to 127) gives: the full travel spans the range.
float controllerValue(int id, int position);
