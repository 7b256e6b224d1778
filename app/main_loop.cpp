#include "app/main_loop.hpp"

#include "app/console_keys.hpp"
#include "app/pump_events.hpp"
#include "app/sounds.hpp"
#include "audio/globals.hpp"
#include "audio/midi_in.hpp"
#include "audio/sound_setup.hpp"
#include "platform/console/console.hpp"

#include <cstdio>

namespace {

constexpr int WAIT_MS = 1; // the longest a waiting pass sleeps

} // namespace

int playUntilDot(bool waits) {
    bool running = true;
    while (running) {
        pumpEvents();
        printMidiNotices();
        followLearning();
        if (gVca->active == 0) {
            pushRetrigger(); // the next pass's pump starts a random pair
            std::printf("MIAM\n");
        }
        if (!keyWaiting()) {
            if (waits) waitForKey(WAIT_MS);
            continue;
        }
        const int key = readKey();
        if (key == '.') running = false; // the pass goes on: "." prints the status lines too
        handleSoundKey(key);
        handleConsoleKey(key);
    }
    closeSound();
    return 0;
}
