#include "app/command_line.hpp"
#include "app/main_loop.hpp"
#include "app/render.hpp"
#include "app/sounds.hpp"
#include "audio/globals.hpp"
#include "audio/sound_setup.hpp"
#include "platform/console/console.hpp"
#include "platform/sound/fsound_exit.h"

#include <SDL.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int WINDOW_WIDTH = 640;  // pixels
constexpr int WINDOW_HEIGHT = 800; // pixels

// The program's one exit handler, for every exit: ESC, ".", the end of input, a stream
// that cannot start. First the terminal, which the user gets back even if a sound
// device hangs; then the sound library stops its mixer thread, whose callback clears
// the window's surface; last SDL_Quit, which frees that surface. (The ending signals
// and Ctrl-Z give the terminal back by themselves and stop nothing else.)
void exitInOrder() {
    restoreTerminal();
    FSOUND_StopAtExit();
    SDL_Quit();
}

// SDL brings no start-up code of its own here: initialise it before main, with the exit
// handler above. SDL would turn SIGINT and SIGTERM into quit events, which the program
// ignores: the signals keep their own meaning.
[[gnu::constructor]] void startSdl() {
    setenv("SDL_NO_SIGNAL_HANDLERS", "1", 1);
    SDL_Init(0);
    std::atexit(exitInOrder);
}

// The window, or null when SDL's video cannot start or has only a headless driver
// (no keyboard to listen to).
SDL_Surface* openVideo() {
    if (SDL_Init(SDL_INIT_VIDEO) != 0) return nullptr;
    char driver[32] = "";
    SDL_VideoDriverName(driver, sizeof driver);
    if (std::strcmp(driver, "offscreen") == 0) {
        SDL_SetError("no display, only the %s video driver", driver);
        return nullptr;
    }
    SDL_WM_SetCaption("keysynth", "keysynth");
    return SDL_SetVideoMode(WINDOW_WIDTH, WINDOW_HEIGHT, 0, SDL_ANYFORMAT);
}

// Without a display the dummy video driver keeps the event queue, and with it the
// re-trigger event, working: the program still plays, with console keys only.
SDL_Surface* openWindow() {
    if (SDL_Surface* screen = openVideo()) return screen;
    std::fprintf(stderr, "keysynth: no window (%s): playing without window keys\n", SDL_GetError());
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    return openVideo();
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "render") == 0) // no window, console or sound server
        return runRender(argc - 2, argv + 2);
    std::setvbuf(stdout, nullptr, _IOLBF, 0); // a reader of a pipe sees every line at once
    Options options;
    if (const int exitCode = readCommandLine(argc, argv, options); exitCode >= 0)
        std::exit(exitCode); // through the exit handler: nothing was started

    gInstrument = new Instrument;
    if (options.patch != nullptr) startWithPatch(options.patch); // a bad file ends here
    if (options.tuning != nullptr || options.keymap != nullptr)
        startWithTuning(options.tuning, options.keymap); // so does a bad tuning
    loadSounds();
    gSynth = &gInstrument->synth;
    gSynth->printPatch();
    initSound();
    gScreen = openWindow();
    std::fflush(stdout);
    std::system("clear");
    std::printf("[aqzs edrftg yhujik olpm our] modifier les trucs \n");
    std::printf("[+-] change type OSC1 [7894] le type des LFO1234\n");
    std::printf("[wxcvbn,;] pour les notes (foireuxmaismarche)\n");

    pointAtFirstVoice();
    gVca = &gInstrument->vca;
    startStream(); // last: the stream's callback uses gSynth, gVca and gScreen at once

    return playUntilDot(options.waits); // the main loop, then the stream and the library are closed
}
