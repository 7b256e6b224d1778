// The main loop's passes and the orderly end, against the stand-in sound library: at
// every key test the stand-in plays one block of the stream through the program's own
// fillStream, as the mixer thread would between two passes, so notes run out by
// themselves and the loop starts new ones.
#include "app/main_loop.hpp"
#include "audio/globals.hpp"
#include "audio/sound_setup.hpp"
#include "tests/audio/fake_fsound.hpp"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int BLOCK_FRAMES = 4096; // played between two passes; a note lasts about 20 blocks
constexpr int MOST_PASSES = 1000;  // a loop that never restarts is ended here, and fails
const std::string RESTART = "MIAM\nUNTRIG\n\nTRIG\n";

int countLines(const std::string& text) {
    int lines = 0;
    for (char c : text)
        lines += c == '\n';
    return lines;
}

// SDL's dummy video driver: a real event queue for the re-trigger event, without a display.
class MainLoop : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    }

    void SetUp() override {
        gScript = SoundScript{};
        ::testing::internal::CaptureStdout();
        gInstrument = new Instrument; // never freed, as in the program
        gSynth = &gInstrument->synth;
        ::testing::internal::GetCapturedStdout();
        pointAtFirstVoice();
        gVca = &gInstrument->vca;
        gScreen = nullptr; // no window to clear
        startStream();
    }

    // Plays one block of the stream, as the mixer thread does; counts the notes that run
    // out by themselves in it.
    void playBlock() {
        const bool sounding = gVca->active != 0;
        gScript.callback(gScript.stream, block.data(), int(block.size()), gScript.userData);
        if (sounding && gVca->active == 0) ++notesRunOut;
    }

    std::vector<unsigned char> block = std::vector<unsigned char>(BLOCK_FRAMES * 4);
    int notesRunOut = 0;
};

// A new envelope is idle, so the first pass asks for the first pair; then each note that
// runs out gives exactly one "MIAM" and, in the next pass, one new pair. "." is handled
// like any key (its status lines are the last output), ends the loop after its pass
// (the key typed after it is never read), and the stream is closed before the library.
TEST_F(MainLoop, EveryRestartIsOneMiamThenOnePairAndDotClosesStreamThenLibrary) {
    constexpr int NOTES = 3;
    int passes = 0;
    gScript.beforeKeyTest = [&] {
        playBlock();
        const bool lastPairSounds = notesRunOut == NOTES && gVca->active == 1;
        if ((lastPairSounds || ++passes == MOST_PASSES) && gScript.keys.empty())
            gScript.keys = {'.', 'z'};
    };
    ::testing::internal::CaptureStdout();
    const int exitCode = playUntilDot();
    const std::string printed = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(exitCode, 0);
    ASSERT_EQ(notesRunOut, NOTES);
    std::string restarts;
    for (int i = 0; i < 1 + NOTES; ++i)
        restarts += RESTART;
    EXPECT_EQ(printed.substr(0, restarts.size()), restarts);
    const std::string status = printed.substr(std::min(restarts.size(), printed.size()));
    EXPECT_EQ(status.rfind("Note [58] -> [", 0), 0u) << status;
    EXPECT_EQ(countLines(status), 6) << status;

    const std::vector<std::string> calls = {"Stream_Create", "Stream_Play(0,0x5eed)", "readKey 46",
                                            "Stream_Close(0x5eed)", "Close"};
    EXPECT_EQ(gScript.calls, calls);
    EXPECT_EQ(gScript.keys, std::deque<int>{'z'});
}

} // namespace
