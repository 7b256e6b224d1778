// The program's engine on a driver of the sound library, played from MIDI alone: the
// default patch and envelope, but a release of 0, so that a note-off silences the note
// at once and every note starts from silence. It prints the patch, then "playing" once
// the stream plays, then what MIDI did to the envelope as the program does ("TRIG",
// "UNTRIG") and, whenever the library changes its queue or counts a dropout, both and
// when ("queue FRAMES glitches N at NS", CLOCK_MONOTONIC), until its standard input ends;
// then the dropouts and freezes the library counted ("glitches N freezes M").
//
//   midi_player DRIVER      (a driver's name as the library lists it, e.g. "JACK")

#include "audio/fill_stream.hpp"
#include "audio/globals.hpp"
#include "audio/midi_in.hpp"
#include "audio/sound_setup.hpp"
#include "engine/mix_rate.hpp"
#include "platform/sound/fsound.h"
#include "platform/sound/sound_stats.h"
#include "tests/platform/driver_named.hpp"

#include <poll.h>
#include <unistd.h>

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

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DRIVER\n", argv[0]);
        return 2;
    }
    gInstrument = new Instrument; // never freed, as in the program
    gSynth = &gInstrument->synth;
    pointAtFirstVoice();
    gVca = &gInstrument->vca;
    gVca->release = 0.0f;
    if (!FSOUND_SetDriver(driverNamed(argv[1])) || !FSOUND_Init(MIX_RATE, 32, 0)) {
        std::fprintf(stderr, "cannot initialise driver %s: error %d\n", argv[1], FSOUND_GetError());
        return 1;
    }
    FSOUND_STREAM* stream =
        FSOUND_Stream_Create(fillStream, STREAM_BYTES, STREAM_MODE, MIX_RATE, gOsc1);
    if (stream == nullptr || !FSOUND_Stream_SetMidiCallback(stream, playMidi, nullptr) ||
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
    return 0;
}
