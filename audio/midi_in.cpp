#include "audio/midi_in.hpp"

#include "audio/globals.hpp"
#include "engine/midi_parser.hpp"
#include "engine/mono_notes.hpp"
#include "engine/shared.hpp"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace {

constexpr int MIDI_NOTE_OFFSET = 11; // note number = MIDI note - 11
constexpr double BEND_SEMITONES = 2; // the pitch wheel's full throw
constexpr double BEND_CENTRE_TO_END = 8192;

// What the envelope did, handed from the rendering thread to the main thread in order.
enum Notice : std::uint8_t { TRIGGERED, RELEASED };

// A queue of notices with one writer (the rendering thread) and one reader (the main
// thread); a notice that finds it full is dropped rather than waited for.
class Notices {
  public:
    void push(Notice notice) {
        const std::uint32_t head = head_.load(std::memory_order_relaxed);
        if (head - tail_.load(std::memory_order_acquire) == SIZE) return;
        items_[head % SIZE] = notice;
        head_.store(head + 1, std::memory_order_release);
    }
    bool pop(Notice& notice) {
        const std::uint32_t tail = tail_.load(std::memory_order_relaxed);
        if (tail == head_.load(std::memory_order_acquire)) return false;
        notice = items_[tail % SIZE];
        tail_.store(tail + 1, std::memory_order_release);
        return true;
    }

  private:
    static constexpr std::uint32_t SIZE = 256;
    Notice items_[SIZE] = {};
    Shared<std::uint32_t> head_ = 0; // written by the rendering thread
    Shared<std::uint32_t> tail_ = 0; // written by the main thread
};

// The window keys as the rendering thread sees them, in one word: bit 0 while a key is
// held (from its press to the next release, as the window keys play), the notes it plays
// on voices 0 and 1 in bits 1 to 7 and 8 to 14. Written by the main thread.
constexpr std::uint32_t WINDOW_HELD = 1;
std::uint32_t packWindowKey(int note0, int note1) {
    return WINDOW_HELD | std::uint32_t(note0 & 0x7F) << 1 | std::uint32_t(note1 & 0x7F) << 8;
}

Notices notices;
Shared<std::uint32_t> windowKey = 0;
Shared<std::uint32_t> windowReleases = 0; // window key releases played, counted by the main thread
// The envelope's note count when MIDI last started the note that sounds; 0 once MIDI has
// let it go. While it equals gVca->notesStarted(), MIDI's key is the one that sounds.
Shared<std::uint32_t> midiNote = 0;

MonoNotes notes;                      // rendering thread only
std::uint32_t windowReleasesSeen = 0; // rendering thread only

bool midiSounds() {
    const std::uint32_t note = midiNote.load(std::memory_order_seq_cst);
    return note != 0 && note == gVca->notesStarted();
}

// Starts `note0` and `note1` on the voices at `loudness`, as the rendering thread's own note.
bool sound(int note0, int note1, float loudness) {
    gSynth->voices[0].note = note0;
    gSynth->voices[1].note = note1;
    if (!gVca->trigFromRenderer(loudness)) return false; // a window key's trig came first
    notices.push(TRIGGERED);
    return true;
}

void soundMidiKey(int key, int velocity) {
    const int note = key - MIDI_NOTE_OFFSET;
    const bool started = sound(note, note, float(velocity / 127.0));
    midiNote.store(started ? gVca->notesStarted() : 0, std::memory_order_seq_cst);
}

void release() {
    gVca->released = 1;
    notices.push(RELEASED);
}

// MIDI let its last key go: the window key still held sounds again, or the note fades.
void releaseMidiKey() {
    midiNote.store(0, std::memory_order_seq_cst);
    const std::uint32_t window = windowKey.load(std::memory_order_seq_cst);
    if ((window & WINDOW_HELD) == 0) return release();
    sound(int(window >> 1 & 0x7F), int(window >> 8 & 0x7F), 1.0f);
    // The window key may have come up meanwhile, its release deciding before this note
    // began: then it is this note that must fade.
    if ((windowKey.load(std::memory_order_seq_cst) & WINDOW_HELD) == 0) release();
}

void apply(const NoteAction& action) {
    if (action.bendCentred) gSynth->bend = 1.0f;
    switch (action.kind) {
    case NoteAction::TRIGGER: soundMidiKey(action.note, action.velocity); break;
    case NoteAction::RETURN: // only where MIDI sounds: a later window key keeps sounding
        if (midiSounds()) soundMidiKey(action.note, action.velocity);
        break;
    case NoteAction::RELEASE:
        if (midiSounds()) releaseMidiKey();
        break;
    case NoteAction::SILENCE:
        midiNote = 0;
        if (gVca->active != 0 && gVca->released == 0) notices.push(RELEASED);
        gVca->silenceFromRenderer();
        break;
    case NoteAction::BEND:
        gSynth->bend =
            float(std::pow(2.0, action.bend / BEND_CENTRE_TO_END * BEND_SEMITONES / 12.0));
        break;
    case NoteAction::NONE: break;
    }
}

} // namespace

// Each call is one whole message: a parser of its own, so that no running status carries
// over from one input's bytes to another's.
void playMidi(FSOUND_STREAM* /*stream*/, const unsigned char* bytes, int size, void* /*userData*/) {
    MidiParser parser;
    for (int i = 0; i < size; ++i) {
        MidiMessage message{};
        if (parser.feed(bytes[i], message)) apply(notes.apply(message));
    }
}

void followWindowKeys() {
    const std::uint32_t releases = windowReleases.load(std::memory_order_acquire);
    if (releases == windowReleasesSeen) return;
    windowReleasesSeen = releases;
    if ((windowKey & WINDOW_HELD) != 0 || notes.soundingKey() < 0 || midiSounds()) return;
    soundMidiKey(notes.soundingKey(), notes.soundingVelocity());
}

void printMidiNotices() {
    Notice notice{};
    while (notices.pop(notice))
        std::printf(notice == TRIGGERED ? "\nTRIG\n" : "UNTRIG\n");
}

void windowKeyDown(int note0, int note1) {
    windowKey.store(packWindowKey(note0, note1), std::memory_order_seq_cst);
}

bool windowKeyUp() {
    windowKey.store(windowKey & ~WINDOW_HELD, std::memory_order_seq_cst);
    return !midiSounds();
}

void windowKeyReleased() {
    windowReleases.store(windowReleases + 1, std::memory_order_release);
}
