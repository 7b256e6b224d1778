/*
 * Forwards the stream's MIDI callback and each window-key call to gInstrument, which must be set
 * before any runs; printMidiNotices drains the notices until nextNotice returns false.
 */
#include "audio/midi_in.hpp"

#include "audio/globals.hpp"

#include <cstdio>

void playMidi(FSOUND_STREAM* /*stream*/, const unsigned char* bytes, int size, void* /*userData*/) {
    gInstrument->playMidi(bytes, size);
}

void followWindowKeys() {
    gInstrument->followWindowKeys();
}

void printMidiNotices() {
    NoteNotice notice{};
    while (gInstrument->nextNotice(notice))
        std::printf(notice == NoteNotice::TRIGGERED ? "\nTRIG\n" : "UNTRIG\n");
}

void windowKeyDown(int note0, int note1) {
    gInstrument->windowKeyDown(note0, note1);
}

bool windowKeyUp() {
    return gInstrument->windowKeyUp();
}

void windowKeyReleased() {
    gInstrument->windowKeyReleased();
}
