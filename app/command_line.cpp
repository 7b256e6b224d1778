/*
 * Scans the arguments from left to right, filling an Options record, and stops at the first
 * argument that ends the run. --help and --version print to standard output and give exit code 0.
 * A missing file after --patch, --tuning or --keymap, or any other argument that starts with "-",
 * prints the usage to standard error and gives 2. Plain words and a lone "-" are skipped, "--"
 * ends the scan, and -1 tells the caller to go on. The stored paths point into argv and are not
 * copied.
 */
#include "app/command_line.hpp"

#include <cstdio>
#include <cstring>

#ifndef KEYSYNTH_VERSION
// The build may define KEYSYNTH_VERSION; without it, --version prints "keysynth unknown".
#define KEYSYNTH_VERSION "unknown"
#endif

namespace {

// One usage text serves both --help and every error message.
constexpr char USAGE[] =
    "Usage: keysynth [--wait] [--patch FILE] [--tuning FILE.scl] [--keymap FILE.kbm]\n"
    "       keysynth render [--patch FILE] [--seconds S] [--tuning FILE.scl] [--keymap FILE.kbm]\n"
    "                       IN.mid OUT.wav\n"
    "       keysynth --help | --version\n";

constexpr char HELP[] =
    "Plays a small synthesizer: note pairs from six keys in its window, the sound tuned\n"
    "from keys typed on the terminal, random pairs by itself when nobody plays.\n"
    "\n"
    "  --wait     the main loop waits for window and console events (waking at least\n"
    "             every millisecond) instead of keeping a core busy\n"
    "  --patch FILE\n"
    "             start with the sound of a patch file (keysynth(1) says its form)\n"
    "  --tuning FILE.scl, --keymap FILE.kbm\n"
    "             MIDI keys play a Scala scale, laid out by a Scala keyboard mapping\n"
    "  --help     print this help and exit\n"
    "  --version  print the version and exit\n"
    "\n"
    "keysynth render writes IN.mid as OUT.wav (16-bit, 44100 Hz, stereo), exactly as the\n"
    "program plays it, with no window, console or sound server; --seconds sets the tail\n"
    "after the last message (default: until the sound has faded, at most 10 s).\n"
    "\n"
    "Other arguments are ignored. See keysynth(1) for the keys and the drivers.\n";

} // namespace

int readCommandLine(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (std::strcmp(argument, "--") == 0) break; // what follows is not an option
        // Words that do not start with "-", and the lone "-", are skipped, so file names and stray
        // words are ignored.
        if (argument[0] != '-' || argument[1] == '\0') continue;
        if (std::strcmp(argument, "--help") == 0) {
            std::printf("%s\n%s", USAGE, HELP);
            return 0;
        }
        if (std::strcmp(argument, "--version") == 0) {
            std::printf("keysynth %s\n", KEYSYNTH_VERSION);
            return 0;
        }
        if (std::strcmp(argument, "--wait") == 0) {
            options.waits = true;
            continue;
        }
        if (std::strcmp(argument, "--patch") == 0) {
            // Nothing follows --patch, so there is no file to store; the run ends with code 2.
            if (i + 1 >= argc) {
                std::fprintf(stderr, "keysynth: --patch needs a file\n%s", USAGE);
                return 2;
            }
            options.patch = argv[++i];
            continue;
        }
        // The "=" form takes the text after the 8-character prefix and consumes no further
        // argument.
        if (std::strncmp(argument, "--patch=", 8) == 0) {
            options.patch = argument + 8;
            continue;
        }
        // Chooses which field the next argument fills, so both options share one missing-file
        // check. --tuning=FILE and --keymap=FILE have no such form and are refused as unknown
        // options.
        const char** file = std::strcmp(argument, "--tuning") == 0   ? &options.tuning
                            : std::strcmp(argument, "--keymap") == 0 ? &options.keymap
                                                                     : nullptr;
        if (file != nullptr) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "keysynth: %s needs a file\n%s", argument, USAGE);
                return 2;
            }
            *file = argv[++i];
            continue;
        }
        std::fprintf(stderr, "keysynth: unknown option %s\n%s", argument, USAGE);
        return 2;
    }
    // -1 means the scan reached the end or met "--" without an argument that ends the run.
    return -1;
}
