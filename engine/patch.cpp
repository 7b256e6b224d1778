/*
 * Moves a Patch between the instrument's fields and a plain text form. defaults, of and applyTo
 * each walk every row of the parameter table. patchText writes one "name value" line per row.
 * parsePatch starts from the defaults, reads the lines into a copy, and stores it in the caller's
 * patch only once every line has passed. readPatchFile reads the whole file and then parses it.
 */
#include "engine/patch.hpp"

#include "common/read_file.hpp"
#include "engine/instrument.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

Patch Patch::defaults() {
    Patch patch{};
    for (int id = 0; id < PARAMETER_COUNT; ++id)
        patch.values[id] = PARAMETERS[id].defaultValue;
    return patch;
}

Patch Patch::of(Instrument& now) {
    Patch patch{};
    for (int id = 0; id < PARAMETER_COUNT; ++id)
        patch.values[id] = parameterValue(now, id);
    return patch;
}

void Patch::applyTo(Instrument& instrument) const {
    for (int id = 0; id < PARAMETER_COUNT; ++id)
        setParameter(instrument, id, values[id]);
}

std::string patchText(const Patch& patch) {
    // The header begins with '#', so parsePatch skips it when the text is read back.
    std::string text = "# keysynth patch: one parameter a line, name and value\n";
    for (int id = 0; id < PARAMETER_COUNT; ++id) {
        // Nine significant digits tell every single-precision value apart.
        char line[128];
        // 128 bytes holds the longest name, 20 characters, plus a %.9g number and the newline.
        std::snprintf(line, sizeof line, "%s %.9g\n", PARAMETERS[id].name,
                      double(patch.values[id]));
        text += line;
    }
    return text;
}

namespace {

// A value as the whole word gives it, or an error text.
const char* readValue(const std::string& word, const Parameter& row, float& value) {
    errno = 0;
    char* end = nullptr;
    const float v = std::strtof(word.c_str(), &end);
    // The whole word must be a number, so "1.5x" fails even though strtof reads 1.5 from it.
    if (end == word.c_str() || *end != '\0') return "is not a number";
    if (!std::isfinite(v)) return "is not a finite number";
    // Sustain's lowest of 0 rejects -0.1, while attack's -ANY lets any finite value through.
    if (v < row.lowest || v > row.highest) return "is out of range";
    // "3.0" passes as 3; "2.5" fails.
    if (row.waveform && v != std::floor(v)) return "is not a whole number";
    value = v;
    return nullptr;
}

} // namespace

bool parsePatch(const std::string& text, const std::string& path, Patch& patch,
                std::string& error) {
    Patch read = Patch::defaults();
    bool seen[PARAMETER_COUNT] = {};
    std::istringstream lines(text);
    std::string line;
    // The count includes comment and blank lines, so an error names the file's own line.
    for (int number = 1; std::getline(lines, line); ++number) {
        std::istringstream words(line);
        std::string name, word, extra;
        // A blank line has no first word. Only a first word starting with '#' makes a comment, so
        // "attack# 5" is an unknown name.
        if (!(words >> name) || name[0] == '#') continue;
        const auto fail = [&](const std::string& what) {
            error = path + ":" + std::to_string(number) + ": " + what;
            return false;
        };
        const int id = findParameter(name.c_str());
        if (id < 0) return fail("unknown parameter '" + name + "'");
        if (seen[id]) return fail("'" + name + "' given twice");
        if (!(words >> word)) return fail("'" + name + "' has no value");
        if (words >> extra) return fail("'" + name + "' has more than one value");
        float value = 0.0f;
        if (const char* wrong = readValue(word, PARAMETERS[id], value))
            return fail("'" + name + "' value '" + word + "' " + wrong);
        read.values[id] = value;
        seen[id] = true;
    }
    // Reached only when every line passed, so a failed parse leaves the caller's patch untouched.
    patch = read;
    return true;
}

bool readPatchFile(const std::string& path, Patch& patch, std::string& error) {
    std::string text;
    // The && means the text is parsed only when the read succeeded; on a failed read,
    // readWholeFile has filled error.
    return readWholeFile(path, text, error) && parsePatch(text, path, patch, error);
}
