// The threads that render, with the program's own fillStream as the stream's callback:
// once it plays, the library's mixer thread on the NoSound output allocates nothing at
// all, and a sound server's real-time thread (the driver KEYSYNTH_TEST_DRIVER names, run
// inside a test bed of tests/support) allocates nothing, locks no mutex and prints
// nothing, from one cycle to the next.

#include "audio/fill_stream.hpp"
#include "audio/globals.hpp"
#include "audio/sound_setup.hpp"
#include "engine/mix_rate.hpp"
#include "platform/sound/fsound.h"
#include "platform/sound/sound_stats.h"
#include "tests/platform/allocation_counter.hpp"
#include "tests/platform/driver_named.hpp"

#include <SDL.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

constexpr double CLOCK_PER_FRAME = 0.005; // the envelope's clock, in clock units

// Waits (up to 10 s) until the mixer has ticked the envelope to `clock`.
bool waitForClock(double clock) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (gVca->clock < clock && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return gVca->clock >= clock;
}

// The counter itself: each of malloc, calloc and realloc counts on a thread of its own
// (a sanitizer may count more, for its own bookkeeping), none on the test's thread.
TEST(AllocationCounter, CountsMallocCallocAndReallocOnOtherThreads) {
    allocationsIgnoredOnThisThread = true;
    countingAllocations = true;
    int counted[3] = {};
    std::thread([&counted] {
        int before = countedAllocations;
        void* volatile memory = std::malloc(16); // volatile: the calls cannot be left out
        counted[0] = countedAllocations - before;
        before = countedAllocations;
        memory = std::realloc(memory, 64);
        counted[1] = countedAllocations - before;
        before = countedAllocations;
        void* volatile zeroed = std::calloc(4, 4);
        counted[2] = countedAllocations - before;
        std::free(zeroed);
        std::free(memory);
    }).join();
    const int before = countedAllocations;
    void* volatile own = std::malloc(16);
    std::free(own);
    const int countedOnOwnThread = countedAllocations - before;
    countingAllocations = false;
    EXPECT_GE(counted[0], 1) << "malloc";
    EXPECT_GE(counted[1], 1) << "realloc";
    EXPECT_GE(counted[2], 1) << "calloc";
    EXPECT_EQ(countedOnOwnThread, 0);
}

// The default patch with its modulators moving (every sine taken) and a note in its
// decay, the window's 640 x 800 surface cleared on every block.
void setUpProgram() {
    gSynth = new Synth; // never freed, as in the program
    pointAtFirstVoice();
    Voice& voice0 = gSynth->voices[0];
    const float lfoHz[] = {5.0f, 3.0f, 0.5f};
    for (int j = 0; j < 3; ++j) {
        voice0.mods[j]->freq = lfoHz[j];
        voice0.mods[j]->ampl = 0.1f;
    }
    gVca = new Vca;
    gVca->decay = 1e6f; // outlasts the test
    gVca->trig();
    gScreen =
        SDL_CreateRGBSurface(SDL_SWSURFACE, 640, 800, 32, 0x00FF0000, 0x0000FF00, 0x000000FF, 0);
    ASSERT_NE(gScreen, nullptr) << SDL_GetError();
}

TEST(MixerThread, AllocatesNothingWhileTheProgramsCallbackPlays) {
    allocationsIgnoredOnThisThread = true;
    setUpProgram();
    ASSERT_TRUE(FSOUND_SetOutput(FSOUND_OUTPUT_NOSOUND));
    ASSERT_TRUE(FSOUND_SetDriver(0));
    ASSERT_TRUE(FSOUND_Init(MIX_RATE, 32, 0));
    FSOUND_STREAM* stream =
        FSOUND_Stream_Create(fillStream, STREAM_BYTES, STREAM_MODE, MIX_RATE, gOsc1);
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(FSOUND_Stream_Play(0, stream), 0);

    ASSERT_TRUE(waitForClock(1024 * CLOCK_PER_FRAME)); // past the first blocks
    countedAllocations = 0;
    countingAllocations = true;
    const bool played = waitForClock((1024 + 8192) * CLOCK_PER_FRAME);
    countingAllocations = false;
    EXPECT_TRUE(played);
    EXPECT_EQ(countedAllocations, 0);

    EXPECT_TRUE(FSOUND_Stream_Close(stream));
    FSOUND_Close();
    SDL_FreeSurface(gScreen);
    gScreen = nullptr;
}

// The program's callback, marking the thread that calls it as one to watch.
signed char fillStreamWatched(FSOUND_STREAM* stream, void* buffer, int length, void* userData) {
    countedOnThisThread = true;
    return fillStream(stream, buffer, length, userData);
}

TEST(ServerThread, AllocatesLocksAndPrintsNothingWhileTheProgramsCallbackPlays) {
    const char* driver = std::getenv("KEYSYNTH_TEST_DRIVER");
    if (driver == nullptr) GTEST_SKIP() << "KEYSYNTH_TEST_DRIVER names no driver";
    setUpProgram();
    ASSERT_TRUE(FSOUND_SetDriver(driverNamed(driver))) << driver;
    ASSERT_TRUE(FSOUND_Init(MIX_RATE, 32, 0));
    FSOUND_STREAM* stream =
        FSOUND_Stream_Create(fillStreamWatched, STREAM_BYTES, STREAM_MODE, MIX_RATE, gOsc1);
    ASSERT_NE(stream, nullptr);
    countingMarkedThreadsOnly = true;
    ASSERT_EQ(FSOUND_Stream_Play(0, stream), 0);

    ASSERT_TRUE(waitForClock(4096 * CLOCK_PER_FRAME)); // past the first cycles
    countedAllocations = 0;
    countedLocks = 0;
    countedPrints = 0;
    countingAllocations = true;
    const bool played = waitForClock((4096 + 3 * MIX_RATE) * CLOCK_PER_FRAME); // 3 s
    countingAllocations = false;
    EXPECT_TRUE(played);
    EXPECT_GT(FSOUND_GetStats().periodFrames, 0);
    EXPECT_EQ(countedAllocations, 0);
    if (locksCounted) {
        EXPECT_EQ(countedLocks, 0);
        EXPECT_EQ(countedPrints, 0);
    }

    EXPECT_TRUE(FSOUND_Stream_Close(stream));
    FSOUND_Close();
}

} // namespace
