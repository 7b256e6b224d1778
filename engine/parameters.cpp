/*
 * The table of parameters and the lookups over it: by name, by console key, from a controller
 * position, and to and from the instrument field behind each row. findParameter and parameterOfKey
 * scan the rows in order and return the first match. parameterValue and setParameter pick
 * floatField or waveField by the row's waveform flag, so every read and write of an instrument
 * value passes through those two switches. controllerValue uses only the row's minimum and
 * maximum.
 */
#include "engine/parameters.hpp"

#include "engine/instrument.hpp"

#include <cfloat>
#include <cmath>
#include <cstring>

namespace {

// A row with -ANY and ANY as lowest and highest lets a patch file hold any finite value, which
// readValue's range check then passes.
constexpr float ANY = FLT_MAX; // no bound: the console keys step on for as long as pressed

// Clock units: 200 ticks, 4.5 ms at 44100 Hz.
constexpr const char* CLOCK = "clock units (4.5 ms)";

} // namespace

// clang-format off
const Parameter PARAMETERS[PARAMETER_COUNT] = {
    // name                   unit                 minimum max     lowest highest default keys      step  CC  waveform
    {"attack",               CLOCK,                0.0f, 4000.0f,  -ANY, ANY,  10.0f,   ',', ';', 100.0, 73, false},
    {"decay",                CLOCK,                0.0f, 20000.0f, -ANY, ANY,  400.0f,  ':', '=', 100.0, 75, false},
    {"sustain",              "share of the peak",  0.0f, 1.0f,     0.0f, ANY,  0.0f,    ')', '-', 0.1,   79, false},
    {"osc1.amplitude",       "gain",               0.0f, 1.0f,     0.0f, ANY,  1.0f,    'z', 's', 0.01,  7,  false},
    {"osc1.waveform",        "waveform",           1.0f, 5.0f,     1.0f, 5.0f, 1.0f,    '+', 0,   1.0,   70, true},
    {"lfo1.frequency",       "Hz",                 0.0f, 20.0f,    0.0f, ANY,  0.0f,    'e', 'd', 0.5,   76, false},
    {"lfo1.amplitude",       "gain",               0.0f, 1.0f,     0.0f, ANY,  1.0f,    'r', 'f', 0.01,  77, false},
    {"lfo1.waveform",        "waveform",           1.0f, 5.0f,     1.0f, 5.0f, 1.0f,    '7', 0,   1.0,   14, true},
    {"lfo2.frequency",       "Hz",                 0.0f, 20.0f,    0.0f, ANY,  0.0f,    't', 'g', 0.1,   15, false},
    {"lfo2.amplitude",       "gain",               0.0f, 1.0f,     0.0f, ANY,  1.0f,    'y', 'h', 0.01,  16, false},
    {"lfo2.waveform",        "waveform",           1.0f, 5.0f,     1.0f, 5.0f, 1.0f,    '8', 0,   1.0,   17, true},
    {"lfo3.frequency",       "Hz",                 0.0f, 50.0f,    0.0f, ANY,  0.0f,    'u', 'j', 1.0,   18, false},
    {"lfo3.amplitude",       "gain",               0.0f, 1.0f,     0.0f, ANY,  1.0f,    'i', 'k', 0.01,  19, false},
    {"lfo3.waveform",        "waveform",           1.0f, 5.0f,     1.0f, 5.0f, 1.0f,    '9', 0,   1.0,   20, true},
    {"bend.range",           "semitones",          0.0f, 24.0f,    0.0f, 24.0f, 2.0f,   0,   0,   0.0,   21, false},
    {"velocity.sensitivity", "share",              0.0f, 1.0f,     0.0f, 1.0f, 1.0f,    0,   0,   0.0,   22, false},
};
// clang-format on

int findParameter(const char* name) {
    // Names are compared exactly, case included, and a linear scan of sixteen rows is cheap enough
    // for patch files and plugin ports.
    for (int id = 0; id < PARAMETER_COUNT; ++id)
        if (std::strcmp(PARAMETERS[id].name, name) == 0) return id;
    return -1;
}

int parameterOfKey(char key) {
    // Zero marks an absent key in the table. Without this check, char 0 would match
    // osc1.waveform's down key and return 4.
    if (key == 0) return -1;
    for (int id = 0; id < PARAMETER_COUNT; ++id)
        if (PARAMETERS[id].upKey == key || PARAMETERS[id].downKey == key) return id;
    return -1;
}

namespace {

// The float field behind a continuous parameter.
Shared<float>& floatField(Instrument& parts, int id) {
    // Only continuous rows reach this switch. The default case serves VELOCITY_SENSITIVITY, the
    // one continuous id not named here.
    switch (id) {
    case ATTACK: return parts.vca.attack;
    case DECAY: return parts.vca.decay;
    case SUSTAIN: return parts.vca.sustain;
    case OSC1_AMPLITUDE: return parts.osc1().ampl;
    case LFO1_FREQUENCY: return parts.lfo1().freq;
    case LFO1_AMPLITUDE: return parts.lfo1().ampl;
    case LFO2_FREQUENCY: return parts.lfo2().freq;
    case LFO2_AMPLITUDE: return parts.lfo2().ampl;
    case LFO3_FREQUENCY: return parts.lfo3().freq;
    case LFO3_AMPLITUDE: return parts.lfo3().ampl;
    case BEND_RANGE: return parts.bendRange;
    default: return parts.velocitySensitivity;
    }
}

// The default case serves LFO3_WAVEFORM, the fourth waveform row.
Shared<std::int32_t>& waveField(Instrument& parts, int id) {
    switch (id) {
    case OSC1_WAVEFORM: return parts.osc1().wave;
    case LFO1_WAVEFORM: return parts.lfo1().wave;
    case LFO2_WAVEFORM: return parts.lfo2().wave;
    default: return parts.lfo3().wave;
    }
}

} // namespace

float parameterValue(Instrument& instrument, int id) {
    // A waveform is held as an int32, so it reads back as a whole-number float.
    if (PARAMETERS[id].waveform) return float(waveField(instrument, id).load());
    return floatField(instrument, id).load();
}

void setParameter(Instrument& instrument, int id, float value) {
    // lround rounds halves away from zero, so 2.5 stores 3. No bound is applied here, so the value
    // is stored as given.
    if (PARAMETERS[id].waveform)
        waveField(instrument, id) = std::int32_t(std::lround(value));
    else
        floatField(instrument, id) = value;
}

float controllerValue(int id, int position) {
    const Parameter& p = PARAMETERS[id];
    // Worked example: attack at position 64 gives share 0.50394 and value 0 + 0.50394 * 4000,
    // about 2015.7. A waveform at position 64 gives 1 + 0.50394 * 4 = 3.0157, which rounds to 3,
    // and position 127 gives exactly 5.
    const double share = double(position) / 127.0;
    const double value = double(p.minimum) + share * (double(p.maximum) - p.minimum);
    return p.waveform ? float(std::lround(value)) : float(value);
}
