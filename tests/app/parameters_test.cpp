// The table of parameters drives everything that sets a sound: for each row, its console
// keys, its controller and a patch file's line reach the same field of the program's
// objects, and a sound set by keys, saved and loaded again in a new instrument prints the
// same status lines and renders the same samples.
#include "app/console_keys.hpp"
#include "audio/globals.hpp"
#include "engine/patch.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The program's objects, built as main builds them; never freed, as in the program, and
// kept so that no leak is seen.
void newProgram() {
    // Every instrument built across the tests stays in this static list, so each one remains
    // reachable after gInstrument moves on to the next.
    static auto* everBuilt = new std::vector<Instrument*>;
    gInstrument = new Instrument;
    everBuilt->push_back(gInstrument);
    gSynth = &gInstrument->synth;
    gVca = &gInstrument->vca;
    pointAtFirstVoice();
    // The waveform counters go back to 0 for every new program. The up-key check below relies on
    // this when it expects a waveform row to reach 2 after two presses.
    gWaveOsc1 = gWaveLfo1 = gWaveLfo2 = gWaveLfo3 = 0;
}

// Where each row's value lives, named here apart from the table's own accessors.
float fieldOf(const std::string& name) {
    // Each entry pairs a row name with a lambda that reads the global objects when it is called.
    // The values therefore come from whatever gInstrument points at then, not when the table is
    // built.
    const std::pair<const char*, std::function<float()>> fields[] = {
        {"attack", [] { return float(gVca->attack); }},
        {"decay", [] { return float(gVca->decay); }},
        {"sustain", [] { return float(gVca->sustain); }},
        {"osc1.amplitude", [] { return float(gOsc1->ampl); }},
        {"osc1.waveform", [] { return float(gOsc1->wave); }},
        {"lfo1.frequency", [] { return float(gLfo1->freq); }},
        {"lfo1.amplitude", [] { return float(gLfo1->ampl); }},
        {"lfo1.waveform", [] { return float(gLfo1->wave); }},
        {"lfo2.frequency", [] { return float(gLfo2->freq); }},
        {"lfo2.amplitude", [] { return float(gLfo2->ampl); }},
        {"lfo2.waveform", [] { return float(gLfo2->wave); }},
        {"lfo3.frequency", [] { return float(gLfo3->freq); }},
        {"lfo3.amplitude", [] { return float(gLfo3->ampl); }},
        {"lfo3.waveform", [] { return float(gLfo3->wave); }},
        {"bend.range", [] { return float(gInstrument->bendRange); }},
        {"velocity.sensitivity", [] { return float(gInstrument->velocitySensitivity); }},
    };
    for (const auto& [fieldName, read] : fields)
        if (name == fieldName) return read();
    // A name with no entry counts as a nonfatal failure and reads as 0, so the row's remaining
    // checks still run.
    ADD_FAILURE() << "no field for " << name;
    return 0.0f;
}

std::string statusLines() {
    ::testing::internal::CaptureStdout();
    // Whatever the '.' key prints is captured and returned.
    handleConsoleKey('.');
    return ::testing::internal::GetCapturedStdout();
}

void sendController(int controller, int position) {
    // Status 0xB5 is a MIDI control change whose low nibble selects channel 5 (counting from 0).
    // The controller number and position are cut to single bytes.
    const std::uint8_t message[] = {0xB5, std::uint8_t(controller), std::uint8_t(position)};
    gInstrument->playMidi(message, 3);
}

TEST(Parameters, EveryRowReachesItsFieldByKeysControllerAndPatch) {
    for (int id = 0; id < PARAMETER_COUNT; ++id) {
        const Parameter& row = PARAMETERS[id];
        SCOPED_TRACE(row.name);
        // A fresh program for each row keeps one row's key presses and controller moves from
        // changing where the next row starts.
        newProgram();
        EXPECT_EQ(fieldOf(row.name), row.defaultValue);

        if (row.upKey != 0) { // twice: a waveform's counter goes 0, 1, 2
            ::testing::internal::CaptureStdout();
            handleConsoleKey(row.upKey);
            handleConsoleKey(row.upKey);
            ::testing::internal::GetCapturedStdout();
            // Each press adds the step in double and stores the result as a float, so the expected
            // value is rounded to float after each of the two additions. EXPECT_EQ compares
            // exactly, and a single rounding of default plus twice the step could differ in the
            // last bit.
            const float expected =
                row.waveform ? 2.0f
                             : float(double(float(double(row.defaultValue) + row.step)) + row.step);
            EXPECT_EQ(fieldOf(row.name), expected) << "by its key " << row.upKey;
        }

        // Positions map linearly onto minimum..maximum. For minimum 0 and maximum 2, position 64
        // gives 64/127*2, about 1.00787, and 127 gives exactly the maximum. Waveform rows land on
        // 1, 3 and 5 for the same positions instead.
        const int positions[] = {0, 64, 127};
        const float waveAt[] = {1.0f, 3.0f, 5.0f};
        for (int i = 0; i < 3; ++i) {
            sendController(row.controller, positions[i]);
            const float expected =
                row.waveform ? waveAt[i]
                             : float(double(row.minimum) +
                                     positions[i] / 127.0 * (double(row.maximum) - row.minimum));
            EXPECT_EQ(fieldOf(row.name), expected)
                << "controller " << row.controller << " at " << positions[i];
        }

        Patch patch = Patch::defaults();
        // Waveform rows get 4, a whole number inside the 1 to 5 range. Every other row gets 0.75,
        // which must lie inside that row's range for parsePatch to accept it.
        const std::string line = std::string(row.name) + (row.waveform ? " 4" : " 0.75");
        std::string error;
        // A failed ASSERT ends the whole test here, skipping the remaining rows.
        ASSERT_TRUE(parsePatch(line, "line", patch, error)) << error;
        patch.applyTo(*gInstrument);
        EXPECT_EQ(fieldOf(row.name), row.waveform ? 4.0f : 0.75f) << "by the patch line";
    }
}

TEST(Parameters, SoundSetByKeysSavedAndLoadedIsTheSameToTheBit) {
    newProgram();
    Instrument& played = *gInstrument;
    ::testing::internal::CaptureStdout();
    for (char key : std::string(",,,;:)))s+++7e8ttyy9uuj;;kf"))
        handleConsoleKey(key);
    ::testing::internal::GetCapturedStdout();
    // Values no decimal of six digits gives back.
    played.lfo1().freq = 1.0f / 3.0f;
    played.vca.attack = 123.456789f;
    const std::string shown = statusLines();
    // Patch::of reads the played instrument and patchText writes it out. The text must carry
    // enough digits to give these values back exactly, since everything below compares bit for
    // bit.
    const std::string saved = patchText(Patch::of(played));

    // The played instrument stays alive, because no instrument is freed. gInstrument now points at
    // a fresh one that still has default values.
    newProgram();
    Patch loaded = Patch::defaults();
    std::string error;
    ASSERT_TRUE(parsePatch(saved, "saved", loaded, error)) << error;
    loaded.applyTo(*gInstrument);
    EXPECT_EQ(statusLines(), shown);
    // Beyond the printed status, each parameter's value must also match exactly.
    for (int id = 0; id < PARAMETER_COUNT; ++id)
        EXPECT_EQ(parameterValue(*gInstrument, id), parameterValue(played, id))
            << PARAMETERS[id].name;

    // A note-on for note 69 at velocity 100, given to both instruments alike.
    const TimedMidi note{5, 3, {0x90, 69, 100}};
    std::vector<std::int16_t> a(2 * 4096), b(2 * 4096);
    played.render(&note, 1, a.data(), 4096);
    gInstrument->render(&note, 1, b.data(), 4096);
    // Equal vectors mean every rendered sample matches, not just the parameter values.
    EXPECT_EQ(a, b);
}

TEST(Parameters, BadPatchLinesRefuseTheWholeFile) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"attack 20\nloudness 3\n", "p:2: unknown parameter 'loudness'"},
        {"decay\n", "p:1: 'decay' has no value"},
        {"decay 1 2\n", "p:1: 'decay' has more than one value"},
        {"# a comment\n\nsustain half\n", "p:3: 'sustain' value 'half' is not a number"},
        {"sustain 0.5x\n", "p:1: 'sustain' value '0.5x' is not a number"},
        {"sustain -0.5\n", "p:1: 'sustain' value '-0.5' is out of range"},
        {"attack nan\n", "p:1: 'attack' value 'nan' is not a finite number"},
        {"attack 1e39\n", "p:1: 'attack' value '1e39' is not a finite number"},
        {"osc1.waveform 6\n", "p:1: 'osc1.waveform' value '6' is out of range"},
        {"osc1.waveform 2.5\n", "p:1: 'osc1.waveform' value '2.5' is not a whole number"},
        {"bend.range 25\n", "p:1: 'bend.range' value '25' is out of range"},
        {"attack 1\nattack 2\n", "p:2: 'attack' given twice"},
    };
    for (const Case& c : cases) {
        Patch patch = Patch::defaults();
        patch.values[DECAY] = 777.0f; // untouched by a refused file
        std::string error;
        EXPECT_FALSE(parsePatch(c.text, "p", patch, error)) << c.text;
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(patch.values[DECAY], 777.0f) << c.text;
        EXPECT_EQ(patch.values[ATTACK], PARAMETERS[ATTACK].defaultValue) << c.text;
    }
    Patch patch = Patch::defaults();
    std::string error;
    EXPECT_FALSE(readPatchFile("/nonexistent/p", patch, error));
    // A file that cannot be opened reports its path followed by the system's error text.
    EXPECT_EQ(error, "/nonexistent/p: No such file or directory");
    // Leading spaces, a tab between name and value, trailing space, a comment line and a blank
    // line are all accepted. Since -90 is taken, attack's minimum is at most -90.
    EXPECT_TRUE(parsePatch("  # only a comment\n\n\tattack\t-90 \n", "p", patch, error)) << error;
    EXPECT_EQ(patch.values[ATTACK], -90.0f);
}

// A row as the manual page's table shows it (tbl, cells between tabs).
std::string manualRow(int id) {
    const Parameter& row = PARAMETERS[id];
    // A row with no up key shows "none" for both its keys and its step. The down key is appended
    // after a space only when one is present.
    std::string keys = "none", step = "none";
    if (row.upKey != 0) keys = std::string(1, row.upKey);
    if (row.downKey != 0) keys += std::string(" ") + row.downKey;
    char text[256];
    if (row.upKey != 0) {
        // %g drops trailing zeros, so a step of 0.5 reads "0.5" and a step of 10 reads "10". The
        // step string copies the text here, before the buffer is reused for the whole row below.
        std::snprintf(text, sizeof text, "%g", row.step);
        step = row.waveform ? "1 to 5, round" : text;
    }
    // The cells are name, unit, range, default, keys, step and controller, joined by tabs for tbl.
    std::snprintf(text, sizeof text, "%s\t%s\t%g to %g\t%g\t%s\t%s\t%d", row.name, row.unit,
                  double(row.minimum), double(row.maximum), double(row.defaultValue), keys.c_str(),
                  step.c_str(), row.controller);
    return text;
}

// The manual page's table of parameters is the table's: one row each, in order.
TEST(Parameters, ManualPageShowsTheTable) {
    std::ifstream manual(KEYSYNTH_MANUAL);
    ASSERT_TRUE(manual) << KEYSYNTH_MANUAL;
    std::vector<std::string> rows;
    bool inTable = false;
    // The end marker is checked before collecting and the begin marker after, so neither marker
    // line lands in rows. Only lines containing a tab are kept, which skips the roff requests
    // inside the table.
    for (std::string line; std::getline(manual, line);) {
        if (line == ".\\\" parameters end") inTable = false;
        if (inTable && line.find('\t') != std::string::npos) rows.push_back(line);
        if (line == ".\\\" parameters begin") inTable = true;
    }
    // There is one row per parameter plus the heading, which is why each comparison below is
    // offset by one.
    ASSERT_EQ(rows.size(), std::size_t(PARAMETER_COUNT) + 1); // the heading first
    for (int id = 0; id < PARAMETER_COUNT; ++id)
        EXPECT_EQ(rows[std::size_t(id) + 1], manualRow(id));
}

} // namespace
