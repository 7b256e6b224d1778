// The program's engine on a driver of the sound library, played from MIDI alone: the
// default patch and envelope, but a release of 0, so that a note-off silences the note
// at once and every note starts from silence. It prints the patch, then "playing" once
// the stream plays, then what MIDI did to the envelope as the program does ("TRIG",
// "UNTRIG") and, whenever the library changes its queue or counts a dropout, both and
// when ("queue FRAMES glitches N at NS", CLOCK_MONOTONIC), until its standard input ends;
// then the dropouts and freezes the library counted ("glitches N freezes M").
//
//   midi_player DRIVER [--as-program] [--tuning FILE.scl]
//
// DRIVER is a driver's name as the library lists it, e.g. "JACK". --as-program keeps the
// envelope's own release, as the program plays, and prints at the end the frame of the
// stream (counted from its first) where the first MIDI message played ("first MIDI at
// stream frame N"), so that a render of the same messages can start where this stream
// did. --tuning plays MIDI keys in a Scala scale.

#include "audio/fill_stream.hpp"
#include "audio/globals.hpp"
#include "audio/midi_in.hpp"
#include "audio/sound_setup.hpp"
#include "engine/mix_rate.hpp"
#include "engine/tuning.hpp"
#include "platform/sound/fsound.h"
#include "platform/sound/sound_stats.h"
#include "tests/platform/driver_named.hpp"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <string>

namespace {

long long monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

// True once standard input has ended, waiting up to 1 ms.
bool inputEnded() {
    pollfd in{STDIN_FILENO, POLLIN, 0};
    if (poll(&in, 1, 1) <= 0) return false;
    char byte = 0;
    return read(STDIN_FILENO, &byte, 1) <= 0;
}

// Frames the stream has rendered, and where the first MIDI message came; rendering thread.
std::atomic<long long> framesRendered{0};
std::atomic<long long> firstMidiFrame{-1};

signed char countingFill(FSOUND_STREAM* stream, void* buffer, int length, void* userData) {
    framesRendered.fetch_add(length / 4, std::memory_order_relaxed);
    return fillStream(stream, buffer, length, userData);
}

void noticingMidi(FSOUND_STREAM* stream, const unsigned char* bytes, int size, void* userData) {
    long long none = -1;
    firstMidiFrame.compare_exchange_strong(none, framesRendered.load(std::memory_order_relaxed));
    playMidi(stream, bytes, size, userData);
}

} // namespace

int main(int argc, char** argv) {
    bool asProgram = false;
    const char* scale = nullptr;
    for (int i = 2; i < argc; ++i) {
        if (std::string(argv[i]) == "--as-program")
            asProgram = true;
        else if (std::string(argv[i]) == "--tuning" && i + 1 < argc)
            scale = argv[++i];
        else
            argc = 0;
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DRIVER [--as-program] [--tuning FILE.scl]\n", argv[0]);
        return 2;
    }
    gInstrument = new Instrument; // never freed, as in the program
    gSynth = &gInstrument->synth;
    pointAtFirstVoice();
    gVca = &gInstrument->vca;
    if (!asProgram) gVca->release = 0.0f;
    if (scale != nullptr) {
        Tuning tuning;
        std::string error;
        if (!tuning.readFiles(scale, nullptr, error) || !gInstrument->tune(tuning, error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 2;
        }
    }
    if (!FSOUND_SetDriver(driverNamed(argv[1])) || !FSOUND_Init(MIX_RATE, 32, 0)) {
        std::fprintf(stderr, "cannot initialise driver %s: error %d\n", argv[1], FSOUND_GetError());
        return 1;
    }
    FSOUND_STREAM* stream =
        FSOUND_Stream_Create(countingFill, STREAM_BYTES, STREAM_MODE, MIX_RATE, gOsc1);
    if (stream == nullptr || !FSOUND_Stream_SetMidiCallback(stream, noticingMidi, nullptr) ||
        FSOUND_Stream_Play(0, stream) != 0) {
        std::fprintf(stderr, "cannot play: error %d\n", FSOUND_GetError());
        return 1;
    }
    std::printf("playing\n");
    std::fflush(stdout);
    SoundStats seen{};
    while (!inputEnded()) {
        printMidiNotices();
        const SoundStats now = FSOUND_GetStats();
        if (now.queueFrames != seen.queueFrames || now.glitches != seen.glitches)
            std::printf("queue %d glitches %d at %lld\n", now.queueFrames, now.glitches,
                        static_cast<long long>(monotonicNs()));
        seen = now;
        std::fflush(stdout);
    }
    FSOUND_Stream_Close(stream);
    FSOUND_Close();
    printMidiNotices();
    const SoundStats stats = FSOUND_GetStats();
    std::printf("glitches %d freezes %d midi lost %d\n", stats.glitches, stats.freezes,
                stats.midiLost);
    if (asProgram) std::printf("first MIDI at stream frame %lld\n", firstMidiFrame.load());
    return 0;
}
