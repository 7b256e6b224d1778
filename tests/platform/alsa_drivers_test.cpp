// The ALSA output's drivers and its failures, against an ALSA configuration of the
// test's own (ALSA_CONFIG_PATH), so that no sound server or card is needed.

#include "audio/sound_setup.hpp"
#include "platform/sound/fsound.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// No "default" PCM; a card that does not exist; a sound server's PCM; what is not an
// output of its own: a rate converter, a channel mixer and the null PCM; and JACK's PCM,
// which the library's own JACK driver replaces.
constexpr char ALSA_CONFIG[] = R"(
pcm.broken {
    type hw
    card 77
    hint { show on description "Broken card
second line" }
}
pcm.converter {
    type rate
    slave.pcm "broken"
    hint { show on description "Rate converter" }
}
pcm.server {
    type pulse
    hint.show on
}
pcm.mixer {
    type upmix
    slave.pcm "broken"
    hint { show on description "Channel mixer" }
}
pcm.quiet {
    type null
    hint { show on description "Null output" }
}
pcm.studio {
    type jack
    playback_ports { 0 system:playback_1 1 system:playback_2 }
    hint { show on description "JACK Audio Connection Kit" }
}
)";

std::filesystem::path gConfigPath;

std::vector<std::string> driverNames() {
    std::vector<std::string> names;
    for (int i = 0; i < FSOUND_GetNumDrivers(); ++i)
        names.push_back(FSOUND_GetDriverName(i));
    return names;
}

class AlsaOutput : public ::testing::Test {
  protected:
    void TearDown() override { FSOUND_Close(); }
};

TEST_F(AlsaOutput, ListsDefaultFirstThenPlaybackPcmsQuietly) {
    ::testing::internal::CaptureStderr();
    const std::vector<std::string> names = driverNames();
    // "default" is unknown here, which ALSA would complain of on stderr.
    ASSERT_TRUE(FSOUND_SetDriver(0));
    EXPECT_FALSE(FSOUND_Init(44100, 32, 0));
    const std::string alsaSaid = ::testing::internal::GetCapturedStderr();
    // No sound server answers here, so no server sink is listed.
    const std::vector<std::string> expected = {"default", "broken (Broken card)", "server"};
    EXPECT_EQ(names, expected);
    EXPECT_EQ(alsaSaid, "");
}

TEST_F(AlsaOutput, KeepsTheDriverListOnceAsked) {
    const int count = FSOUND_GetNumDrivers();
    std::ofstream(gConfigPath, std::ios::app) << "pcm.later { type null hint.show on }\n";
    EXPECT_EQ(FSOUND_GetNumDrivers(), count);
    EXPECT_EQ(FSOUND_GetDriverName(count), nullptr);
}

TEST_F(AlsaOutput, DeviceThatCannotOpenFailsInitWithInitError) {
    for (int driver : {0, 1}) { // no "default" here, and a missing card
        SCOPED_TRACE(driver);
        ASSERT_TRUE(FSOUND_SetDriver(driver));
        EXPECT_FALSE(FSOUND_Init(44100, 32, 0));
        EXPECT_EQ(FSOUND_GetError(), FSOUND_ERR_INIT);
        EXPECT_EQ(FSOUND_GetOutput(), FSOUND_OUTPUT_ALSA);
        // The library stays uninitialised.
        EXPECT_EQ(
            FSOUND_Stream_Create([](FSOUND_STREAM*, void*, int, void*) -> signed char { return 1; },
                                 STREAM_BYTES, STREAM_MODE, 44100, nullptr),
            nullptr);
        EXPECT_EQ(FSOUND_GetError(), FSOUND_ERR_UNINITIALIZED);
    }
}

TEST_F(AlsaOutput, DefaultPlaysThroughAlsaWithoutASoundServer) {
    std::ofstream(gConfigPath, std::ios::app) << "pcm.!default { type null }\n";
    // ALSA reads its configuration again when its time changes, to the second.
    std::filesystem::last_write_time(gConfigPath, std::filesystem::last_write_time(gConfigPath) +
                                                      std::chrono::seconds(2));
    ASSERT_TRUE(FSOUND_SetDriver(0));
    ASSERT_TRUE(FSOUND_Init(44100, 32, 0));
    FSOUND_Close();
    EXPECT_TRUE(FSOUND_SetDriver(0));
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    char dir[] = "/tmp/alsa_drivers_test.XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    gConfigPath = std::filesystem::path(dir) / "asound.conf";
    std::ofstream(gConfigPath) << ALSA_CONFIG;
    setenv("ALSA_CONFIG_PATH", gConfigPath.c_str(), 1);
    // Sound servers that never answer: only ALSA's devices are listed.
    setenv("PULSE_SERVER", (std::string("unix:") + dir + "/no-server").c_str(), 1);
    setenv("PIPEWIRE_REMOTE", (std::string(dir) + "/no-pipewire").c_str(), 1);
    setenv("JACK_DEFAULT_SERVER", "keysynth-no-server", 1);
    const int result = RUN_ALL_TESTS();
    std::filesystem::remove_all(dir);
    return result;
}
