/*
 * Checks the console key handler against the synth's globals: each key with a row moves one value
 * by its step and leaves the other eighteen alone, keys without a row change nothing, and every
 * press prints six status lines. SetUp builds a fresh Instrument and points the globals at it.
 * snapshot reads every value into an array indexed by Field, press runs keys with stdout captured,
 * and expectOnly compares two snapshots field by field. Tests that loop over cases call SetUp
 * again for each case, so each starts from the default patch with zeroed wave counters.
 */
#include "app/console_keys.hpp"
#include "audio/globals.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The program's objects are never freed; neither are the tests' (so no leak is seen).
auto* const everBuilt = new std::vector<void*>;

class ConsoleKeys : public ::testing::Test {
  protected:
    void SetUp() override {
        ::testing::internal::CaptureStdout();
        gInstrument = new Instrument; // never freed, as in the program
        gSynth = &gInstrument->synth;
        ::testing::internal::GetCapturedStdout();
        gVca = &gInstrument->vca;
        everBuilt->push_back(gSynth);
        everBuilt->push_back(gVca);
        pointAtFirstVoice();
        // A counter of 0 means no wave key has been pressed yet; while it stays 0 the handler
        // leaves that oscillator's wave alone.
        gWaveOsc1 = gWaveLfo1 = gWaveLfo2 = gWaveLfo3 = 0;
    }

    // Returns everything printed across all `times` presses, so callers can count or read its
    // lines.
    static std::string press(int key, int times = 1) {
        ::testing::internal::CaptureStdout();
        for (int i = 0; i < times; ++i)
            handleConsoleKey(key);
        return ::testing::internal::GetCapturedStdout();
    }
};

// Every value a console key can change, by name.
enum Field {
    ATTACK,
    DECAY,
    SUSTAIN,
    OSC1_AMPL,
    LFO1_AMPL,
    LFO2_AMPL,
    LFO3_AMPL,
    OSC1_FREQ,
    LFO1_FREQ,
    LFO2_FREQ,
    LFO3_FREQ,
    OSC1_PHASE,
    LFO1_PHASE,
    LFO2_PHASE,
    LFO3_PHASE,
    OSC1_WAVE,
    LFO1_WAVE,
    LFO2_WAVE,
    LFO3_WAVE,
    FIELD_COUNT
};

// Maps a float Field to the value it names: first the three envelope values, then amplitude,
// frequency and phase in blocks of four, ordered osc1, lfo1, lfo2, lfo3. For example, LFO2_FREQ
// (9) minus OSC1_FREQ (7) picks oscs[2], which is gLfo2. Call it only with fields before
// OSC1_WAVE, because the waves are ints, not Shared<float>.
Shared<float>& floatField(Field field) {
    Vco* const oscs[] = {gOsc1, gLfo1, gLfo2, gLfo3};
    switch (field) {
    case ATTACK: return gVca->attack;
    case DECAY: return gVca->decay;
    case SUSTAIN: return gVca->sustain;
    default: break;
    }
    if (field < OSC1_FREQ) return oscs[field - OSC1_AMPL]->ampl;
    if (field < OSC1_PHASE) return oscs[field - OSC1_FREQ]->freq;
    return oscs[field - OSC1_PHASE]->phase;
}

using Snapshot = std::array<float, FIELD_COUNT>;

Snapshot snapshot() {
    Vco* const oscs[] = {gOsc1, gLfo1, gLfo2, gLfo3};
    Snapshot values{};
    for (int f = 0; f < OSC1_WAVE; ++f)
        values[f] = floatField(Field(f));
    // Waves are ints; converting them lets the whole state fit one float array.
    for (int i = 0; i < 4; ++i)
        values[OSC1_WAVE + i] = float(oscs[i]->wave);
    return values;
}

// Asserts that `after` equals `before` except where `changed` says.
void expectOnly(const Snapshot& before, const Snapshot& after, int changed, float expected) {
    // A `changed` of -1 matches no field, so every value must stay as it was.
    for (int f = 0; f < FIELD_COUNT; ++f)
        if (f == changed)
            EXPECT_EQ(after[f], expected) << "field " << f;
        else
            EXPECT_EQ(after[f], before[f]) << "field " << f << " changed";
}

int countLines(const std::string& text) {
    int lines = 0;
    for (char c : text)
        lines += c == '\n';
    return lines;
}

// Line `index` of `text`, counted from 0, without its line break.
std::string lineOf(const std::string& text, int index) {
    std::istringstream lines(text);
    std::string line;
    // Reads up to line `index`; text with fewer lines gives an empty string, which then fails the
    // starts_with check.
    for (int i = 0; i <= index; ++i)
        if (!std::getline(lines, line)) return "";
    return line;
}

// Gives `field` the value `value`; a waveform as its counter would after that many presses.
void setField(Field field, float value) {
    if (field < OSC1_WAVE) {
        floatField(field) = value;
        return;
    }
    // The key steps the counter and copies it into the wave, so the counter must hold `value` for
    // a press to land on `value` + 1: from 2, '+' gives 3.
    std::int32_t* const counters[] = {&gWaveOsc1, &gWaveLfo1, &gWaveLfo2, &gWaveLfo3};
    Vco* const oscs[] = {gOsc1, gLfo1, gLfo2, gLfo3};
    *counters[field - OSC1_WAVE] = std::int32_t(value);
    oscs[field - OSC1_WAVE]->wave = std::int32_t(value);
}

// One press from a fresh SetUp: `key` must set `field` to exactly `expected` and leave every other
// field as it was.
struct KeyCase {
    char key;
    Field field;
    float expected;
    std::optional<float> from = {};  // the field's value before the key, if not the default
    int statusLine = -1;             // a status line to read the value back in,
    const char* shownFrom = nullptr; // and what that line begins with
};

// From the default patch and envelope unless `from` says otherwise: each step formed in
// double precision.
const KeyCase KEY_CASES[] = {
    {',', ATTACK, 110.0f},
    {';', ATTACK, -90.0f},
    {':', DECAY, 500.0f},
    {'=', DECAY, 300.0f},
    {')', SUSTAIN, float(0.1)},
    {'z', OSC1_AMPL, float(1.0 + 0.01)},
    {'s', OSC1_AMPL, float(1.0 - 0.01)},
    {'e', LFO1_FREQ, 0.5f},
    {'d', LFO1_FREQ, 0.5f, 1.0f},
    {'d', LFO1_FREQ, 0.0f, {}, 2, "Freq [0.000] "}, // -0.5, floored before gLfo1's line shows it
    {'r', LFO1_AMPL, float(1.0 + 0.01)},
    {'f', LFO1_AMPL, float(1.0 - 0.01)},
    {'t', LFO2_FREQ, float(0.1)},
    {'g', LFO2_FREQ, float(1.0 - 0.1), 1.0f},
    {'g', LFO2_FREQ, 0.0f}, // -0.1, floored
    {'y', LFO2_AMPL, float(1.0 + 0.01)},
    {'h', LFO2_AMPL, float(1.0 - 0.01)},
    {'u', LFO3_FREQ, 1.0f},
    {'j', LFO3_FREQ, 2.0f, 3.0f},
    {'j', LFO3_FREQ, 0.0f}, // -1, floored
    {'i', LFO3_AMPL, float(1.0 + 0.01)},
    {'k', LFO3_AMPL, float(1.0 - 0.01)},
    {'+', OSC1_WAVE, 3.0f, 2.0f}, // the first press keeps the patch's sine: start past it
    {'7', LFO1_WAVE, 3.0f, 2.0f},
    {'8', LFO2_WAVE, 3.0f, 2.0f},
    {'9', LFO3_WAVE, 3.0f, 2.0f},
};

TEST_F(ConsoleKeys, EachKeyChangesItsOwnValueOnly) {
    for (const KeyCase& c : KEY_CASES) {
        SCOPED_TRACE(std::string("key ") + c.key +
                     (c.from ? " from " + std::to_string(*c.from) : std::string()));
        // Gives each case a fresh instrument; the fixture's own SetUp runs only once for the whole
        // test.
        SetUp();
        if (c.from) setField(c.field, *c.from);
        const Snapshot before = snapshot();
        const std::string printed = press(c.key);
        // Every key prints five lines for the note and the oscillators and one for the envelope.
        EXPECT_EQ(countLines(printed), 6);
        expectOnly(before, snapshot(), c.field, c.expected);
        if (c.shownFrom != nullptr) {
            EXPECT_TRUE(lineOf(printed, c.statusLine).starts_with(c.shownFrom)) << printed;
        }
    }
}

TEST_F(ConsoleKeys, KeysWithoutARowChangeNothing) {
    // Digits and punctuation with no row, letters in the other case, escape, space, newline and
    // NUL.
    std::vector<int> keys = {'2', '3', '4', '.', 'Z', 'S', 'E', 27, 'a', 'q', 'w', ' ', '\n', 0};
    for (int byte = 128; byte <= 255; ++byte)
        keys.push_back(byte); // negative as signed characters
    for (int key : keys) {
        SCOPED_TRACE("key " + std::to_string(key));
        const Snapshot before = snapshot();
        EXPECT_EQ(countLines(press(key)), 6);
        expectOnly(before, snapshot(), -1, 0.0f);
    }
}

TEST_F(ConsoleKeys, SustainKeysSetAndAdd) {
    gVca->sustain = 0.7f;
    // '-' sets sustain to zero; ')' adds 0.1 in double, so three presses land on the float nearest
    // 0.3.
    press('-');
    EXPECT_EQ(float(gVca->sustain), 0.0f);
    press(')', 3);
    EXPECT_EQ(float(gVca->sustain), 0.30000001192092896f);
    press('-');
    EXPECT_EQ(float(gVca->sustain), 0.0f);
}

TEST_F(ConsoleKeys, AttackAndDecayHaveNoFloor) {
    // Attack starts at 10 and ';' takes 100 off, so two presses give -190; decay starts at 400 and
    // '=' takes 100 off, so five presses give -100.
    press(';', 2);
    EXPECT_EQ(float(gVca->attack), -190.0f);
    press('=', 5);
    EXPECT_EQ(float(gVca->decay), -100.0f);
}

TEST_F(ConsoleKeys, AmplitudeStepsDownToZeroAndBackInDoublePrecision) {
    // Amplitude starts at 1.0 and each 's' takes 0.01 off, stored as a float after every step; 99
    // presses leave about 0.0100007.
    press('s', 99);
    EXPECT_EQ(float(gOsc1->ampl), 0.01000065915286541f);
    press('s'); // 0.00000066 is below the floor
    EXPECT_EQ(float(gOsc1->ampl), 0.0f);
    // At zero each press gives -0.01, which the floor turns back into 0.
    press('s', 3);
    EXPECT_EQ(float(gOsc1->ampl), 0.0f);
    press('z');
    EXPECT_EQ(float(gOsc1->ampl), 0.01f);
    press('z', 4); // single-precision steps would give 0.049999997
    EXPECT_EQ(float(gOsc1->ampl), 0.05000000074505806f);
}

TEST_F(ConsoleKeys, FloorSetsTwelveBaseValuesToZeroUnlessAbove) {
    const float NAN_VALUE = std::numeric_limits<float>::quiet_NaN();
    struct FloorCase {
        float value;
        float expected;
    };
    // At or below 0.0001 as a float, negative, NaN or negative infinity all become +0; anything
    // above 0.0001, infinity included, is kept.
    const FloorCase cases[] = {
        {0.0001f, 0.0f}, // 0.000099999997 in single precision
        {0.00010001f, 0.00010001f},
        {0.0f, 0.0f},
        {-0.0f, 0.0f},
        {-3.5f, 0.0f},
        {NAN_VALUE, 0.0f},
        {-std::numeric_limits<float>::infinity(), 0.0f},
        {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity()},
        {2.0f, 2.0f},
    };
    for (const FloorCase& c : cases)
        for (int f = OSC1_AMPL; f <= LFO3_PHASE; ++f) {
            SCOPED_TRACE("field " + std::to_string(f) + " value " + std::to_string(c.value));
            SetUp();
            floatField(Field(f)) = c.value;
            const Snapshot before = snapshot();
            // '4' has no row, so this shows that the floor runs on every key, not only on the
            // value a key changes.
            press('4');
            expectOnly(before, snapshot(), f, c.expected);
            // -0.0f compares equal to 0, so the sign bit is checked to show it became +0.
            EXPECT_FALSE(std::signbit(float(floatField(Field(f)))));
        }
}

TEST_F(ConsoleKeys, EnvelopeValuesAreNotFloored) {
    // The floor covers only the twelve oscillator values: a NaN sustain and an attack of 0.00001
    // come through a key unchanged.
    gVca->sustain = std::numeric_limits<float>::quiet_NaN();
    gVca->attack = 0.00001f;
    press('4');
    EXPECT_TRUE(std::isnan(float(gVca->sustain)));
    EXPECT_EQ(float(gVca->attack), 0.00001f);
}

TEST_F(ConsoleKeys, WaveCountersRunOneToFiveAndRound) {
    struct CounterCase {
        char key;
        std::int32_t* counter;
        Field wave;
    };
    const CounterCase cases[] = {{'+', &gWaveOsc1, OSC1_WAVE},
                                 {'7', &gWaveLfo1, LFO1_WAVE},
                                 {'8', &gWaveLfo2, LFO2_WAVE},
                                 {'9', &gWaveLfo3, LFO3_WAVE}};
    for (const CounterCase& c : cases) {
        SCOPED_TRACE(std::string("key ") + c.key);
        SetUp();
        for (int press_ = 1; press_ <= 12; ++press_) {
            const Snapshot before = snapshot();
            press(c.key);
            // Press n gives (n - 1) % 5 + 1: 1 to 5, then 1 again on the sixth press; twelve
            // presses end on 2.
            const int expected = (press_ - 1) % 5 + 1;
            EXPECT_EQ(*c.counter, expected);
            expectOnly(before, snapshot(), c.wave, float(expected));
        }
    }
}

TEST_F(ConsoleKeys, WaveIsWrittenAfterEveryKeyOnceItsCounterHasLeftZero) {
    // The wave is set directly while the counter stays 0.
    gOsc1->wave = 4; // counter still 0: left alone
    press('4');
    EXPECT_EQ(int(gOsc1->wave), 4);
    press('+');
    EXPECT_EQ(int(gOsc1->wave), 1);
    gOsc1->wave = 3;
    // 'Z' has no row, yet the counter of 1 is written back over the wave of 3.
    press('Z');
    EXPECT_EQ(int(gOsc1->wave), 1);
    gWaveLfo2 = 9; // above 5: back to 1
    press('4');
    EXPECT_EQ(gWaveLfo2, 1);
    EXPECT_EQ(int(gLfo2->wave), 1);
}

TEST_F(ConsoleKeys, StatusLinesShowTheCarriersFrequencyUnderTheFixedNote58) {
    // Note 58 shows 440 Hz; only gOsc1's line carries a frequency because the three LFOs start at
    // 0, and the VCA line shows attack 10, decay 400 and sustain 0.
    EXPECT_EQ(press('4'), "Note [58] -> [440.000000]\n"
                          "Freq [440.000] Ampl [1.000] Phase [1.000] - AFreq [440.000] "
                          "AAmpl [1.000] APhase [1.000]  \n"
                          "Freq [0.000] Ampl [1.000] Phase [1.000] - AFreq [0.000] "
                          "AAmpl [1.000] APhase [1.000]  \n"
                          "Freq [0.000] Ampl [1.000] Phase [1.000] - AFreq [0.000] "
                          "AAmpl [1.000] APhase [1.000]  \n"
                          "Freq [0.000] Ampl [1.000] Phase [1.000] - AFreq [0.000] "
                          "AAmpl [1.000] APhase [1.000]  \n"
                          "VCA [10.000000][400.000000][0.000000] \n");

    gSynth->voices[0].note = 63; // the tick sets the carrier's freq from the note
    gSynth->tick();
    const std::string status = press('e');
    // The note line still reads 58, while the carrier now runs at note 63, five semitones up: 440
    // times 2 to the 5/12 is about 587.33.
    EXPECT_EQ(status.substr(0, status.find('\n') + 1), "Note [58] -> [587.329529]\n");
    // 'e' set gLfo1's frequency to 0.5; only gLfo1's line can show it, since gOsc1's line shows
    // 587.33.
    EXPECT_NE(status.find("Freq [0.500] Ampl [1.000]"), std::string::npos);
}

} // namespace
