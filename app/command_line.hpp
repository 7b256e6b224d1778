#pragma once

// What the command line asks for. Arguments that are not options are ignored, as they
// always were.
struct Options {
    bool waits = false;           // --wait: the main loop waits for events instead of spinning
    const char* patch = nullptr;  // --patch FILE: the sound to start with
    const char* tuning = nullptr; // --tuning FILE.scl: the scale MIDI keys play
    const char* keymap = nullptr; // --keymap FILE.kbm: which key plays which degree
};

// Reads the options. Returns -1 to go on and play, or the exit code to end with at once:
// 0 after --help or --version (printed on standard output), 2 after an unknown option
// (said on standard error, with the usage).
int readCommandLine(int argc, char** argv, Options& options);
