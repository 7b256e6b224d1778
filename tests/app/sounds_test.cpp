// The sounds a player keeps: the save key writes a new patch file and prints its path,
// program changes load the patch folder's files in name order, and MIDI learn binds the
// next controller moved and keeps the map for the next run.
#include "app/console_keys.hpp"
#include "app/sounds.hpp"
#include "audio/globals.hpp"
#include "engine/patch.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class Sounds : public ::testing::Test {
  protected:
    void SetUp() override {
        home_ = fs::temp_directory_path() /
                ("keysynth-sounds-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(home_);
        fs::create_directories(home_);
        setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
        newProgram();
    }
    void TearDown() override { fs::remove_all(home_); }

    static void newProgram() {
        static auto* everBuilt = new std::vector<Instrument*>; // so that no leak is seen
        gInstrument = new Instrument;                          // never freed, as in the program
        everBuilt->push_back(gInstrument);
        gSynth = &gInstrument->synth;
        gVca = &gInstrument->vca;
        pointAtFirstVoice();
        gWaveOsc1 = gWaveLfo1 = gWaveLfo2 = gWaveLfo3 = 0;
        gLastParameter = -1;
    }

    static std::string press(const std::string& keys) {
        ::testing::internal::CaptureStdout();
        for (char key : keys) {
            handleSoundKey(key);
            handleConsoleKey(key);
        }
        followLearning();
        return ::testing::internal::GetCapturedStdout();
    }

    static void send(std::uint8_t status, std::uint8_t data1, std::uint8_t data2 = 0) {
        const std::uint8_t message[] = {status, data1, data2};
        gInstrument->playMidi(message, (status & 0xF0) == 0xC0 ? 2 : 3);
    }

    fs::path home_;
};

TEST_F(Sounds, SaveKeyWritesNewFilesThatProgramChangesLoad) {
    const std::string first = press(",,P");
    const std::string path = patchFolder() + "/patch-001";
    EXPECT_NE(first.find("patch saved: " + path + "\n"), std::string::npos) << first;
    press("eeP");
    ASSERT_TRUE(fs::exists(patchFolder() + "/patch-002"));

    // A new run reads both, in name order, with a bad file among them taking no number.
    std::ofstream(patchFolder() + "/patch-0015") << "attack often\n";
    newProgram();
    ::testing::internal::CaptureStderr();
    loadSounds();
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("patch-0015:1: 'attack' value"),
              std::string::npos);
    ASSERT_EQ(gInstrument->programCount(), 2);
    send(0xC3, 1);
    EXPECT_EQ(float(gVca->attack), 210.0f);
    EXPECT_EQ(float(gLfo1->freq), 1.0f);
    send(0xC0, 0);
    EXPECT_EQ(float(gLfo1->freq), 0.0f);
    send(0xC0, 2); // no such program: nothing changes
    EXPECT_EQ(float(gVca->attack), 210.0f);
}

TEST_F(Sounds, StartPatchSetsTheSoundAndTheWaveformCounters) {
    fs::create_directories(home_);
    const std::string path = (home_ / "start").string();
    std::ofstream(path) << "# my sound\nosc1.waveform 3\nsustain 0.25\n";
    startWithPatch(path.c_str());
    EXPECT_EQ(int(gOsc1->wave), 3);
    EXPECT_EQ(float(gVca->sustain), 0.25f);
    press("+"); // the waveform key goes on from the patch's waveform
    EXPECT_EQ(int(gOsc1->wave), 4);

    std::ofstream(path) << "osc1.waveform 3\nsustain 2 3\n";
    // In a process of its own: other tests have opened SDL's video by now.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(startWithPatch(path.c_str()), ::testing::ExitedWithCode(2),
                // the folder is the re-run process's own
                "keysynth: /.*/start:2: 'sustain' has more than one value");
}

TEST_F(Sounds, LearnBindsTheNextControllerAndKeepsTheMap) {
    const std::string armed = press("uL");
    EXPECT_NE(armed.find("learn: move a controller for lfo3.frequency\n"), std::string::npos);
    send(0xB0, 64, 127); // the pedal keeps its meaning
    send(0xB0, 41, 127);
    const std::string bound = press("");
    EXPECT_EQ(bound, "controller 41 sets lfo3.frequency\n");
    EXPECT_EQ(float(gLfo3->freq), PARAMETERS[LFO3_FREQUENCY].maximum);
    send(0xB0, PARAMETERS[LFO3_FREQUENCY].controller, 0); // its old controller is free
    EXPECT_EQ(float(gLfo3->freq), PARAMETERS[LFO3_FREQUENCY].maximum);

    newProgram();
    loadSounds();
    send(0xB0, 41, 0);
    EXPECT_EQ(float(gLfo3->freq), 0.0f);
    EXPECT_EQ(int(gInstrument->controllerMap[PARAMETERS[ATTACK].controller]), int(ATTACK));

    // A map that cannot be read keeps the default one, and says why.
    std::ofstream(controllerFile()) << "7 osc1.amplitude\n64 attack\n";
    newProgram();
    ::testing::internal::CaptureStderr();
    loadSounds();
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                  "controllers:2: '64' is not a controller that can be mapped"),
              std::string::npos);
    EXPECT_EQ(int(gInstrument->controllerMap[41]), -1);
}

} // namespace
