#pragma once

#include <string>
#include <vector>

// A tuning in the Scala formats: a scale (.scl: its degrees in cents or as ratios, the last
// one the period, usually the octave) and a keyboard mapping (.kbm: which MIDI key plays
// which degree, the middle key, and the key whose frequency is given). Without a mapping
// the scale is laid out key by key from MIDI 60, with MIDI 69 at 440 Hz.
class Tuning {
  public:
    // Reads a scale; on a fault returns false with "PATH:LINE: what is wrong" in `error`.
    bool readScale(const std::string& text, const std::string& path, std::string& error);
    // Reads a keyboard mapping, as above.
    bool readKeymap(const std::string& text, const std::string& path, std::string& error);
    // Reads the scale file at `scalePath`, then the mapping file at `keymapPath`; either may
    // be null. False with the first fault in `error`, "PATH: reason" or "PATH:LINE: what".
    bool readFiles(const char* scalePath, const char* keymapPath, std::string& error);

    // Each MIDI key's frequency in Hz; 0 for a key the mapping leaves unmapped (silent).
    // False with `error` when the reference key itself is unmapped.
    bool frequencies(double (&hz)[128], std::string& error) const;
    // True for twelve equal steps of 100 cents over an octave, laid out key by key with
    // MIDI 69 at 440 Hz: the notes the instrument plays without any tuning.
    bool isStandard() const;

  private:
    std::vector<double> cents_ = {100, 200, 300, 400, 500, 600, 700, 800, 900, 1000, 1100, 1200};
    bool exactSteps_ = true; // every degree given as k * 100 cents exactly
    int mapSize_ = 0;        // 0: every key plays the next degree
    int firstKey_ = 0, lastKey_ = 127, middleKey_ = 60, referenceKey_ = 69;
    double referenceHz_ = 440.0;
    int octaveDegree_ = -1; // the degree the mapping repeats at; -1: the scale's size
    std::vector<int> map_;  // degree of each key of the mapping's pattern; -1: unmapped
};
