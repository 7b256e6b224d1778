/*
 * Reads a scale file of pitches and a key map file into Tuning's fields, then derives one
 * frequency for each of the 128 MIDI keys. Both readers drop lines that start with '!' but keep
 * each line's number for error texts. Each reader stores its fields only after its whole text has
 * checked out. frequencies places each key by its degree relative to the reference key. isStandard
 * reports whether the result is twelve equal steps of 100 cents, mapped key for key, with key 69
 * at 440 Hz.
 */
#include "engine/tuning.hpp"

#include "common/read_file.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace {

// The lines of `text` that are not comments ('!' first), with their numbers.
std::vector<std::pair<int, std::string>> contentLines(const std::string& text) {
    std::vector<std::pair<int, std::string>> lines;
    std::istringstream in(text);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        // Strips the carriage return of a CRLF line, so "12\r" still reads as 12.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Only a '!' in the first column marks a comment. Blank lines are kept and count as
        // content lines.
        if (!line.empty() && line[0] == '!') continue;
        lines.emplace_back(number, line);
    }
    return lines;
}

// The first word of `line`.
std::string firstWord(const std::string& line) {
    std::istringstream words(line);
    std::string word;
    // An empty or blank line yields an empty word, which wholeNumber and pitchCents both reject.
    words >> word;
    return word;
}

// A whole number that is the whole word.
bool wholeNumber(const std::string& word, long& value) {
    if (word.empty()) return false;
    char* end = nullptr;
    errno = 0;
    // strtol accepts a sign, so "-3" reads here and the callers reject negatives. errno catches a
    // value too large for long.
    value = std::strtol(word.c_str(), &end, 10);
    return *end == '\0' && errno == 0;
}

// A pitch: cents where the word has a '.', else a ratio "a/b" or a whole number "a".
bool pitchCents(const std::string& word, double& cents, bool& exactStep) {
    exactStep = false;
    if (word.empty()) return false;
    char* end = nullptr;
    // "700.0" reads as 700 cents and is exact; "701.955" is not exact.
    if (word.find('.') != std::string::npos) {
        cents = std::strtod(word.c_str(), &end);
        if (*end != '\0' || !std::isfinite(cents)) return false;
        exactStep = std::fmod(cents, 100.0) == 0.0;
        return true;
    }
    const std::size_t slash = word.find('/');
    long numerator = 0, denominator = 1;
    // With no slash, substr(0, npos) is the whole word, so "3" reads as 3/1 and "3/2" gives about
    // 701.955 cents.
    if (!wholeNumber(word.substr(0, slash), numerator)) return false;
    if (slash != std::string::npos && !wholeNumber(word.substr(slash + 1), denominator))
        return false;
    // Zero or negative terms are rejected, because log2 of a ratio of 0 or less has no value.
    if (numerator <= 0 || denominator <= 0) return false;
    cents = 1200.0 * std::log2(double(numerator) / double(denominator));
    // log2(2) is exactly 1, so 2/1 (or 4/2) yields exactly 1200 cents.
    exactStep = numerator == 2 * denominator; // the octave, 1200 cents to the bit
    return true;
}

long floorDiv(long a, long b) {
    // Rounds toward negative infinity: floorDiv(-1, 12) is -1 where -1 / 12 is 0; floorDiv(-12,
    // 12) is -1 and floorDiv(7, 12) is 0.
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

} // namespace

bool Tuning::readFiles(const char* scalePath, const char* keymapPath, std::string& error) {
    std::string scale, keymap;
    // A null path skips that file. The scale is stored before the key map is read, so a bad key
    // map after a good scale leaves the new scale in place.
    if (scalePath != nullptr &&
        (!readWholeFile(scalePath, scale, error) || !readScale(scale, scalePath, error)))
        return false;
    return keymapPath == nullptr ||
           (readWholeFile(keymapPath, keymap, error) && readKeymap(keymap, keymapPath, error));
}

bool Tuning::readScale(const std::string& text, const std::string& path, std::string& error) {
    const auto lines = contentLines(text);
    const auto fail = [&](int line, const std::string& what) {
        error = path + ":" + std::to_string(line) + ": " + what;
        return false;
    };
    if (lines.size() < 2) return fail(int(lines.empty() ? 1 : lines.back().first), "no note count");
    long count = 0;
    if (!wholeNumber(firstWord(lines[1].second), count) || count < 1 || count > 1000)
        return fail(lines[1].first, "the note count is not a whole number from 1 to 1000");
    // Lines after the last pitch are ignored.
    if (long(lines.size()) - 2 < count)
        return fail(lines.back().first, "the scale has fewer pitches than its note count");
    std::vector<double> cents;
    bool exact = count == 12;
    for (long i = 0; i < count; ++i) {
        const auto& [number, line] = lines[std::size_t(2 + i)];
        double value = 0.0;
        bool exactStep = false;
        if (!pitchCents(firstWord(line), value, exactStep))
            return fail(number, "'" + firstWord(line) + "' is neither cents nor a ratio");
        // Stays true only when pitch i is exactly 100 * (i + 1) cents and exact: "100.0" through
        // "1100.0", then "1200.0" or 2/1.
        exact = exact && exactStep && value == 100.0 * double(i + 1);
        cents.push_back(value);
    }
    // The last pitch is the period each octave repeats at, and lines[1 + count] is its line.
    if (!(cents.back() > 0.0))
        return fail(lines[std::size_t(1 + count)].first, "a period of 0 or less");
    cents_ = cents;
    exactSteps_ = exact;
    return true;
}

bool Tuning::readKeymap(const std::string& text, const std::string& path, std::string& error) {
    const auto lines = contentLines(text);
    const auto fail = [&](int line, const std::string& what) {
        error = path + ":" + std::to_string(line) + ": " + what;
        return false;
    };
    const char* const fields[] = {"map size",     "first key",     "last key",
                                  "middle key",   "reference key", "reference frequency",
                                  "octave degree"};
    long values[7] = {};
    double hz = 0.0;
    // Seven header lines come in a fixed order. Index 5 is the frequency, read as a double rather
    // than a whole number.
    for (int i = 0; i < 7; ++i) {
        if (std::size_t(i) >= lines.size())
            return fail(lines.empty() ? 1 : lines.back().first, std::string("no ") + fields[i]);
        const std::string word = firstWord(lines[std::size_t(i)].second);
        if (i == 5) {
            char* end = nullptr;
            hz = std::strtod(word.c_str(), &end);
            if (word.empty() || *end != '\0' || !(hz > 0.0) || !std::isfinite(hz))
                return fail(lines[std::size_t(i)].first,
                            "the reference frequency is not a number above 0");
            continue;
        }
        // First, last, middle and reference keys must be 0 to 127; map size and octave degree must
        // be 0 to 1000.
        if (!wholeNumber(word, values[i]) || values[i] < 0 ||
            (i >= 1 && i <= 4 && values[i] > 127) || values[i] > 1000)
            return fail(lines[std::size_t(i)].first,
                        std::string("the ") + fields[i] + " is out of range");
    }
    std::vector<int> map;
    for (long i = 0; i < values[0]; ++i) {
        const std::size_t at = std::size_t(7 + i);
        // The seven header lines were read, so lines.back() exists here.
        if (at >= lines.size())
            return fail(lines.back().first, "the map has fewer keys than its size");
        const std::string word = firstWord(lines[at].second);
        long degree = 0;
        // An x leaves the key unmapped, stored as -1 so degreeOf can reject it.
        if (word == "x" || word == "X")
            degree = -1;
        else if (!wholeNumber(word, degree) || degree < 0 || degree > 100000)
            return fail(lines[at].first, "'" + word + "' is neither a degree nor x");
        map.push_back(int(degree));
    }
    // All fields change together, and only after the whole map has passed.
    mapSize_ = int(values[0]);
    firstKey_ = int(values[1]);
    lastKey_ = int(values[2]);
    middleKey_ = int(values[3]);
    referenceKey_ = int(values[4]);
    referenceHz_ = hz;
    octaveDegree_ = int(values[6]);
    map_ = map;
    return true;
}

bool Tuning::frequencies(double (&hz)[128], std::string& error) const {
    const long size = long(cents_.size());
    const double period = cents_.back();
    // The degree a key plays, or false where it is unmapped.
    const auto degreeOf = [&](int key, long& degree) {
        // Keys outside the mapped range get 0 Hz.
        if (key < firstKey_ || key > lastKey_) return false;
        const long fromMiddle = key - middleKey_;
        // A map size of 0 maps linearly: each key is one degree from its neighbour, counted from
        // the middle key.
        if (mapSize_ == 0) {
            degree = fromMiddle;
            return true;
        }
        // Example: map size 12, middle key 60, key 57 gives fromMiddle -3, octave -1 and entry
        // map_[9]. Its degree is -1 times the repeat plus that entry, where the repeat is the
        // octave degree, or the scale size when that is 0.
        const long octave = floorDiv(fromMiddle, mapSize_);
        const int entry = map_[std::size_t(fromMiddle - octave * mapSize_)];
        if (entry < 0) return false;
        const long repeat = octaveDegree_ > 0 ? octaveDegree_ : size;
        degree = octave * repeat + entry;
        return true;
    };
    const auto centsOf = [&](long degree) {
        // In a 12-note scale, degree 13 is octave 1, step 1: period plus cents_[0]. Step 0 is the
        // unison at 0 cents, since the scale lists pitches from step 1 up to the period.
        const long octave = floorDiv(degree, size);
        const long step = degree - octave * size;
        return double(octave) * period + (step == 0 ? 0.0 : cents_[std::size_t(step - 1)]);
    };
    long reference = 0;
    // Every frequency is relative to the reference key, so it must be mapped.
    if (!degreeOf(referenceKey_, reference)) {
        error = "the reference key " + std::to_string(referenceKey_) + " is not mapped";
        return false;
    }
    for (int key = 0; key < 128; ++key) {
        long degree = 0;
        // Standard tuning, key 72 against key 69 at 440 Hz: 300 cents gives 440 * 2^0.25, about
        // 523.25 Hz. Unmapped keys get 0.
        hz[key] = degreeOf(key, degree)
                      ? referenceHz_ * std::exp2((centsOf(degree) - centsOf(reference)) / 1200.0)
                      : 0.0;
    }
    return true;
}

bool Tuning::isStandard() const {
    // The middle key goes unchecked: with equal 100-cent steps and a linear map it cancels out of
    // every key's difference from key 69.
    return exactSteps_ && cents_.size() == 12 && mapSize_ == 0 && firstKey_ == 0 &&
           lastKey_ == 127 && referenceKey_ == 69 && referenceHz_ == 440.0;
}
