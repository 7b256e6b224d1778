#include "app/console_keys.hpp"

#include "audio/globals.hpp"
#include "engine/parameters.hpp"

#include <cstdio>

std::int32_t gWaveOsc1 = 0;
std::int32_t gWaveLfo1 = 0;
std::int32_t gWaveLfo2 = 0;
std::int32_t gWaveLfo3 = 0;

namespace {

constexpr double FLOOR = 0.0001; // base values at or below it (or NaN) become 0
constexpr int STATUS_NOTE = 58;  // the note line's fixed number

// The waveform counter that a waveform row's key steps.
std::int32_t* counterOf(int id) {
    switch (id) {
    case OSC1_WAVEFORM: return &gWaveOsc1;
    case LFO1_WAVEFORM: return &gWaveLfo1;
    case LFO2_WAVEFORM: return &gWaveLfo2;
    case LFO3_WAVEFORM: return &gWaveLfo3;
    default: return nullptr;
    }
}

// One key of the table's row `id`: old + step in double precision, rounded to single
// precision when stored; sustain's down key sets 0; a waveform's key steps its counter.
void pressParameterKey(int id, char key) {
    const Parameter& row = PARAMETERS[id];
    if (row.waveform) {
        ++*counterOf(id);
        return;
    }
    if (id == SUSTAIN && key == row.downKey) {
        setParameter(*gInstrument, id, 0.0f);
        return;
    }
    const double by = key == row.upKey ? row.step : -row.step;
    setParameter(*gInstrument, id, float(double(parameterValue(*gInstrument, id)) + by));
}

void stepCounter(std::int32_t& counter) {
    if (counter > 5) counter = 1;
}

void writeWave(std::int32_t counter, Vco& osc) {
    if (counter >= 1 && counter <= 5) osc.wave = counter;
}

void floorValue(Shared<float>& field) {
    if (!(double(field) > FLOOR)) field = 0.0f;
}

} // namespace

int gLastParameter = -1;

void handleConsoleKey(int key) {
    const auto c = static_cast<signed char>(key);
    if (const int id = parameterOfKey(char(c)); id >= 0) {
        pressParameterKey(id, char(c));
        gLastParameter = id;
    }

    stepCounter(gWaveOsc1);
    stepCounter(gWaveLfo1);
    stepCounter(gWaveLfo2);
    stepCounter(gWaveLfo3);
    writeWave(gWaveOsc1, *gOsc1);
    writeWave(gWaveLfo1, *gLfo1);
    writeWave(gWaveLfo2, *gLfo2);
    writeWave(gWaveLfo3, *gLfo3);

    Vco* const oscs[] = {gOsc1, gLfo1, gLfo2, gLfo3};
    for (Vco* osc : oscs)
        floorValue(osc->ampl);
    for (Vco* osc : oscs)
        floorValue(osc->freq);
    for (Vco* osc : oscs)
        floorValue(osc->phase);

    std::printf("Note [%d] -> [%f]\n", STATUS_NOTE, double(gOsc1->freq));
    for (Vco* osc : oscs)
        osc->print();
    gVca->print();
}
