#include "audio/midi_in.hpp"

#include "audio/globals.hpp"
#include "engine/midi_parser.hpp"
#include "engine/mono_notes.hpp"
#include "engine/shared.hpp"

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

Notices notices;
MidiParser parser; // rendering thread only
MonoNotes notes;   // rendering thread only

void apply(const NoteAction& action) {
    switch (action.kind) {
    case NoteAction::TRIGGER:
        for (Voice& voice : gSynth->voices)
            voice.note = action.note - MIDI_NOTE_OFFSET;
        gVca->trigFromRenderer(float(action.velocity / 127.0));
        notices.push(TRIGGERED);
        break;
    case NoteAction::RELEASE:
        gVca->released = 1;
        notices.push(RELEASED);
        break;
    case NoteAction::BEND:
        gSynth->bend =
            float(std::pow(2.0, action.bend / BEND_CENTRE_TO_END * BEND_SEMITONES / 12.0));
        break;
    case NoteAction::NONE: break;
    }
}

} // namespace

void playMidi(FSOUND_STREAM* /*stream*/, const unsigned char* bytes, int size, void* /*userData*/) {
    for (int i = 0; i < size; ++i) {
        MidiMessage message{};
        if (parser.feed(bytes[i], message)) apply(notes.apply(message));
    }
}

void printMidiNotices() {
    Notice notice{};
    while (notices.pop(notice))
        std::printf(notice == TRIGGERED ? "\nTRIG\n" : "UNTRIG\n");
}
