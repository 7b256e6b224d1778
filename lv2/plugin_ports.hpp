#pragma once

#include "engine/parameters.hpp"

// The plugin's URI and its ports, in the order its Turtle gives them: MIDI in, the two
// audio outputs, the latency it reports, then one control port per row of the table of
// parameters, in the table's order.
#define KEYSYNTH_LV2_URI "urn:keysynth:lv2"

constexpr int PORT_MIDI_IN = 0;
constexpr int PORT_LEFT = 1;
constexpr int PORT_RIGHT = 2;
constexpr int PORT_LATENCY = 3;
constexpr int PORT_FIRST_PARAMETER = 4;
constexpr int PORT_COUNT = PORT_FIRST_PARAMETER + int(PARAMETER_COUNT);
