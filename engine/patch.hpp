#pragma once

#include "engine/parameters.hpp"

#include <string>

class Instrument;

// A sound: a value for every row of the table of parameters.
struct Patch {
    float values[PARAMETER_COUNT];

    static Patch defaults();          // every row's default
    static Patch of(Instrument& now); // the instrument's values this moment
    void applyTo(Instrument& instrument) const;
};

// A patch file is plain text, one "name value" a line; blank lines and lines whose first
// non-blank character is '#' are comments. A name left out keeps its default. Values are
// written so that reading them back gives the same bits.
std::string patchText(const Patch& patch);

// Reads `text` (from the file `path`, named in errors) into `patch`. On the first bad
// line (an unknown or repeated name, a missing or extra word, a value that is not a
// number, not finite or out of the row's range, a waveform that is not a whole number)
// returns false with "PATH:LINE: what is wrong" in `error`, and leaves `patch` as it was.
bool parsePatch(const std::string& text, const std::string& path, Patch& patch, std::string& error);
// Reads the file at `path`; an unreadable file is an error too ("PATH: reason").
bool readPatchFile(const std::string& path, Patch& patch, std::string& error);
