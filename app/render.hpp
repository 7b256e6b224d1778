#pragma once

#include "engine/instrument.hpp"
#include "engine/midi_file.hpp"

#include <cstdint>
#include <functional>
#include <vector>

// `keysynth render IN.mid OUT.wav [--patch FILE] [--seconds S] [--tuning F.scl]
// [--keymap F.kbm]`: the arguments after "render". Returns the exit code: 0 once OUT.wav is
// whole; 2 for a bad argument or input file (said on standard error with its path), 1 when
// the output cannot be written. No partial output is ever left behind.
int runRender(int argc, char** argv);

constexpr double MAX_TAIL_S = 10.0;

// Renders `messages` (in frame order) on `instrument`, from its state now, handing the
// 16-bit stereo frames on to `write` in blocks; then a tail: `tailSeconds` of it, or, when
// negative, until the sound has faded to silence (at most MAX_TAIL_S). `write` returns
// false to stop. Returns the frames written.
std::int64_t renderMessages(Instrument& instrument, const std::vector<FileMessage>& messages,
                            double tailSeconds,
                            const std::function<bool(const std::int16_t*, int)>& write);
