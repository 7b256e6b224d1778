// Scala tunings as a table: each key's frequency against the scale's own, within 0.1 cent;
// twelve equal steps at 440 Hz known as the untuned instrument; bad lines refused; and an
// instrument playing a tuning's keys, unmapped keys silent.
#include "engine/instrument.hpp"
#include "engine/tuning.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace {

// Cents from b up to a; the tuning checks allow 0.1 cent either way.
double centsBetween(double a, double b) {
    return 1200.0 * std::log2(a / b);
}

// A scale text with '!' comment lines, a count with a leading space and a cents value written
// "200.", all accepted by readScale.
const char TWELVE[] = "! 12-edo.scl\n!\n12 equal\n 12\n!\n100.0\n200.\n300.0\n400.0\n500.0\n600.0\n"
                      "700.0\n800.0\n900.0\n1000.0\n1100.0\n2/1\n";
const char JUST[] = "Just major\n7\n9/8\n5/4\n4/3\n3/2\n5/3\n15/8\n2/1\n";
// Twelve steps mapped to the white keys only: black keys unmapped.
const char WHITE_KEYS[] =
    "! white.kbm\n12\n0\n127\n60\n69\n440.0\n12\n0\nx\n2\nx\n4\n5\nx\n7\nx\n9\nx\n11\n";

// Nineteen equal steps written in cents with std::to_string; the last, 1200, is the period.
std::string nineteen() {
    std::string scl = "19 equal\n19\n";
    for (int i = 1; i <= 19; ++i)
        scl += std::to_string(1200.0 * i / 19) + "\n";
    return scl;
}

TEST(Tuning, KeysPlayTheScalesFrequencies) {
    struct Case {
        const char* name;
        std::string scale, keymap;
        std::vector<std::pair<int, double>> keys; // MIDI key, Hz (0: unmapped)
        bool standard;
    };
    // In the just scale key 60 is 176 Hz and the octave 7 keys up is 352; key 69 is the octave
    // plus 5/4, 440 Hz.
    const Case cases[] = {
        {"12 equal at 440",
         TWELVE,
         "",
         {{69, 440.0}, {81, 880.0}, {60, 261.6255653}, {0, 8.1757989}},
         true},
        {"19 equal",
         nineteen(),
         "",
         {{69, 440.0}, {70, 440.0 * std::exp2(1.0 / 19)}, {88, 880.0}, {50, 220.0}},
         false},
        {"just major in ratios, from MIDI 60",
         JUST,
         "",
         {{60, 176.0}, {61, 198.0}, {62, 220.0}, {67, 352.0}, {69, 440.0}, {74, 704.0}},
         false},
        {"twelve equal on the white keys",
         TWELVE,
         WHITE_KEYS,
         {{60, 261.6255653},
          {61, 0.0},
          {62, 293.6647679},
          {69, 440.0},
          {70, 0.0},
          {72, 523.2511306}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tuning tuning;
        std::string error;
        ASSERT_TRUE(tuning.readScale(c.scale, "s.scl", error)) << error;
        if (!c.keymap.empty()) {
            ASSERT_TRUE(tuning.readKeymap(c.keymap, "k.kbm", error)) << error;
        }
        // frequencies fills all 128 keys; an unmapped key gets 0.
        double hz[128];
        ASSERT_TRUE(tuning.frequencies(hz, error)) << error;
        for (const auto& [key, expected] : c.keys) {
            if (expected == 0.0)
                EXPECT_EQ(hz[key], 0.0) << "key " << key;
            else
                EXPECT_NEAR(centsBetween(hz[key], expected), 0.0, 0.1) << "key " << key;
        }
        // Only twelve equal steps at 440 with no keymap counts as standard; the same scale on the
        // white keys does not.
        EXPECT_EQ(tuning.isStandard(), c.standard);
    }
}

TEST(Tuning, BadLinesAreRefused) {
    const std::pair<std::string, const char*> scales[] = {
        {"only a description\n", "s.scl:1: no note count"},
        {"desc\ntwelve\n", "s.scl:2: the note count is not a whole number from 1 to 1000"},
        {"desc\n3\n100.0\n200.0\n", "s.scl:4: the scale has fewer pitches than its note count"},
        {"desc\n2\n100.0\nfifth\n", "s.scl:4: 'fifth' is neither cents nor a ratio"},
        {"desc\n2\n3/-2\n2/1\n", "s.scl:3: '3/-2' is neither cents nor a ratio"},
        {"desc\n1\n-1200.0\n", "s.scl:3: a period of 0 or less"},
    };
    for (const auto& [text, expected] : scales) {
        Tuning tuning;
        std::string error;
        EXPECT_FALSE(tuning.readScale(text, "s.scl", error)) << text;
        // Each message reads "file:line: text", with the name given to the reader and the line
        // where reading failed.
        EXPECT_EQ(error, expected);
    }
    const std::pair<std::string, const char*> keymaps[] = {
        {"0\n0\n127\n60\n69\n", "k.kbm:5: no reference frequency"},
        {"0\n0\n127\n60\n69\nhigh\n12\n",
         "k.kbm:6: the reference frequency is not a number above 0"},
        {"0\n0\n128\n60\n69\n440.0\n12\n", "k.kbm:3: the last key is out of range"},
        {"2\n0\n127\n60\n69\n440.0\n12\n0\n", "k.kbm:8: the map has fewer keys than its size"},
        {"2\n0\n127\n60\n69\n440.0\n12\n0\ny\n", "k.kbm:9: 'y' is neither a degree nor x"},
    };
    for (const auto& [text, expected] : keymaps) {
        Tuning tuning;
        std::string error;
        EXPECT_FALSE(tuning.readKeymap(text, "k.kbm", error)) << text;
        EXPECT_EQ(error, expected);
    }
    // A map of size 2 from key 60 sends key 69 to slot 9 mod 2 = 1, which is x: the text reads,
    // but frequencies then fails.
    Tuning tuning; // the reference key itself unmapped
    std::string error;
    ASSERT_TRUE(tuning.readKeymap("2\n0\n127\n60\n69\n440.0\n12\n0\nx\n", "k.kbm", error));
    double hz[128];
    EXPECT_FALSE(tuning.frequencies(hz, error));
    EXPECT_EQ(error, "the reference key 69 is not mapped");
}

TEST(Tuning, InstrumentPlaysTheTuningAndLeavesUnmappedKeysSilent) {
    Tuning tuning;
    std::string error;
    ASSERT_TRUE(tuning.readScale(nineteen(), "s.scl", error));
    double hz[128];
    ASSERT_TRUE(tuning.frequencies(hz, error));
    // Key 61 is zeroed by hand to play as a keymap's unmapped key would.
    hz[61] = 0.0; // as a mapping's unmapped key
    Instrument instrument;
    instrument.setTuning(hz);
    // Two samples per frame for 512 frames.
    std::vector<std::int16_t> out(2 * 512);
    const TimedMidi unmapped{0, 3, {0x90, 61, 127}};
    instrument.render(&unmapped, 1, out.data(), 512);
    // Every sample is zero, so a note on a key with frequency 0 is silent.
    EXPECT_EQ(std::count(out.begin(), out.end(), 0), std::ptrdiff_t(out.size()));
    const TimedMidi note{0, 3, {0x90, 70, 127}};
    instrument.render(&note, 1, out.data(), 512);
    // The note-on for key 70 sets both this oscillator and voice 1's carrier to the table's
    // frequency.
    EXPECT_EQ(float(instrument.osc1().freq), float(hz[70]));
    EXPECT_EQ(float(instrument.synth.voices[1].carrier->freq), float(hz[70]));
    // A window key's note keeps its equal-tempered frequency: note 58 is 440 Hz.
    instrument.synth.voices[0].note = 58;
    // Two frames with no events are enough to tick, so the set note's frequency reaches the
    // oscillator.
    instrument.render(nullptr, 0, out.data(), 2);
    EXPECT_EQ(float(instrument.osc1().freq), 440.0f);
}

} // namespace
