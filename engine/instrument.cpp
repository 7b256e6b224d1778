#include "engine/instrument.hpp"

#include "common/midi_parser.hpp"
#include "engine/parameters.hpp"

#include <algorithm>
#include <cmath>

namespace {

constexpr int MIDI_NOTE_OFFSET = 11; // note number = MIDI note - 11
constexpr double BEND_CENTRE_TO_END = 8192;
constexpr std::uint8_t CONTROL_CHANGE = 0xB0;
constexpr std::uint8_t PROGRAM_CHANGE = 0xC0;
constexpr int PROGRAMS = 128;

// Controllers that keep their own meaning: bank select (0, 32), the sustain pedal (64)
// and the channel mode messages (120 to 127).
bool learnable(int controller) {
    return controller != 0 && controller != 32 && controller != 64 && controller < 120;
}
constexpr double SAMPLE_SCALE = 1.0 / 32768.0; // full scale of a 16-bit sample as 1.0

constexpr std::uint32_t WINDOW_HELD = 1;
std::uint32_t packWindowKey(int note0, int note1) {
    return WINDOW_HELD | std::uint32_t(note0 & 0x7F) << 1 | std::uint32_t(note1 & 0x7F) << 8;
}

} // namespace

Instrument::Instrument() {
    for (Shared<std::int32_t>& parameter : controllerMap)
        parameter = -1;
    for (int id = 0; id < PARAMETER_COUNT; ++id)
        controllerMap[PARAMETERS[id].controller] = id;
}

void Instrument::render(const TimedMidi* events, int count, std::int16_t* stereo, int frames) {
    renderPieces(events, count, frames, [stereo](int i, std::int16_t sample) {
        stereo[2 * i] = sample;
        stereo[2 * i + 1] = sample;
    });
}

void Instrument::render(const TimedMidi* events, int count, float* left, float* right, int frames) {
    renderPieces(events, count, frames, [left, right](int i, std::int16_t sample) {
        const float value = float(double(sample) * SAMPLE_SCALE);
        left[i] = value;
        right[i] = value;
    });
}

// Each call is one whole message: a parser of its own, so that no running status carries
// over from one input's bytes to another's.
void Instrument::playMidi(const std::uint8_t* bytes, int size) {
    MidiParser parser;
    for (int i = 0; i < size; ++i) {
        MidiMessage message{};
        if (!parser.feed(bytes[i], message)) continue;
        const int kind = message.status & 0xF0;
        if (tuned_ && (kind == 0x80 || kind == 0x90) && tunedHz_[message.data1 & 0x7F] == 0.0)
            continue; // a key the tuning leaves unmapped: silent, and never held
        if ((message.status & 0xF0) == CONTROL_CHANGE)
            applyController(message.data1, message.data2);
        if ((message.status & 0xF0) == PROGRAM_CHANGE) loadProgram(message.data1);
        apply(notes_.apply(message));
    }
}

// A controller mapped to a parameter sets it from the controller's position; the note
// logic's own controllers (the pedal, the channel mode messages) are never mapped.
void Instrument::applyController(int controller, int position) {
    controller &= 0x7F;
    if (const int armed = learning_;
        armed >= 0 && armed < PARAMETER_COUNT && learnable(controller)) {
        for (Shared<std::int32_t>& parameter : controllerMap)
            if (parameter == armed) parameter = -1;
        controllerMap[controller] = armed;
        learning_ = -1;
        learned_ = controller;
    }
    const int id = controllerMap[controller];
    if (id >= 0 && id < PARAMETER_COUNT) setParameter(*this, id, controllerValue(id, position));
}

void Instrument::setTuning(const double (&hz)[128]) {
    std::copy(std::begin(hz), std::end(hz), std::begin(tunedHz_));
    synth.tunedHz = tunedHz_;
    tuned_ = true;
}

bool Instrument::tune(const Tuning& tuning, std::string& error) {
    double hz[128];
    if (!tuning.frequencies(hz, error)) return false;
    if (tuning.isStandard())
        clearTuning();
    else
        setTuning(hz);
    return true;
}

void Instrument::clearTuning() {
    tuned_ = false;
    for (Voice& voice : synth.voices) // a tuned key held goes on as its equal-tempered note
        if (voice.note >= Synth::TUNED_NOTE_BASE)
            voice.note = voice.note - Synth::TUNED_NOTE_BASE - MIDI_NOTE_OFFSET;
    synth.tunedHz = nullptr;
}

void Instrument::setProgram(int number, const float* values) {
    if (number < 0 || number >= PROGRAMS) return;
    for (int id = 0; id < PARAMETER_COUNT; ++id)
        programs_[number][id] = values[id];
    if (number >= programCount_) programCount_.store(number + 1, std::memory_order_release);
}

// A program that was never set is ignored.
void Instrument::loadProgram(int number) {
    if (number >= programCount_.load(std::memory_order_acquire)) return;
    for (int id = 0; id < PARAMETER_COUNT; ++id)
        setParameter(*this, id, programs_[number][id]);
}

void Instrument::followWindowKeys() {
    const std::uint32_t releases = windowReleases_.load(std::memory_order_acquire);
    if (releases == windowReleasesSeen_) return;
    windowReleasesSeen_ = releases;
    if ((windowKey_ & WINDOW_HELD) != 0 || notes_.soundingKey() < 0 || midiSounds()) return;
    soundMidiKey(notes_.soundingKey(), notes_.soundingVelocity());
}

void Instrument::windowKeyDown(int note0, int note1) {
    windowKey_.store(packWindowKey(note0, note1), std::memory_order_seq_cst);
}

bool Instrument::windowKeyUp() {
    windowKey_.store(windowKey_ & ~WINDOW_HELD, std::memory_order_seq_cst);
    return !midiSounds();
}

void Instrument::windowKeyReleased() {
    windowReleases_.store(windowReleases_ + 1, std::memory_order_release);
}

bool Instrument::midiSounds() const {
    const std::uint32_t note = midiNote_.load(std::memory_order_seq_cst);
    return note != 0 && note == vca.notesStarted();
}

// Starts `note0` and `note1` on the voices at `loudness`, as the rendering thread's own note.
bool Instrument::sound(int note0, int note1, float loudness) {
    synth.voices[0].note = note0;
    synth.voices[1].note = note1;
    if (!vca.trigFromRenderer(loudness)) return false; // a window key's trig came first
    notices_.push(NoteNotice::TRIGGERED);
    return true;
}

void Instrument::soundMidiKey(int key, int velocity) {
    const int note = tuned_ ? Synth::TUNED_NOTE_BASE + key : key - MIDI_NOTE_OFFSET;
    const double sensitivity = velocitySensitivity;
    const bool started =
        sound(note, note, float((1.0 - sensitivity) + sensitivity * (velocity / 127.0)));
    midiNote_.store(started ? vca.notesStarted() : 0, std::memory_order_seq_cst);
}

void Instrument::release() {
    vca.released = 1;
    notices_.push(NoteNotice::RELEASED);
}

// MIDI let its last key go: the window key still held sounds again, or the note fades.
void Instrument::releaseMidiKey() {
    midiNote_.store(0, std::memory_order_seq_cst);
    const std::uint32_t window = windowKey_.load(std::memory_order_seq_cst);
    if ((window & WINDOW_HELD) == 0) return release();
    sound(int(window >> 1 & 0x7F), int(window >> 8 & 0x7F), 1.0f);
    // The window key may have come up meanwhile, its release deciding before this note
    // began: then it is this note that must fade.
    if ((windowKey_.load(std::memory_order_seq_cst) & WINDOW_HELD) == 0) release();
}

void Instrument::apply(const NoteAction& action) {
    if (action.bendCentred) synth.bend = 1.0f;
    switch (action.kind) {
    case NoteAction::TRIGGER: soundMidiKey(action.note, action.velocity); break;
    case NoteAction::RETURN: // only where MIDI sounds: a later window key keeps sounding
        if (midiSounds()) soundMidiKey(action.note, action.velocity);
        break;
    case NoteAction::RELEASE:
        if (midiSounds()) releaseMidiKey();
        break;
    case NoteAction::SILENCE:
        midiNote_ = 0;
        if (vca.active != 0 && vca.released == 0) notices_.push(NoteNotice::RELEASED);
        vca.silenceFromRenderer();
        break;
    case NoteAction::BEND:
        synth.bend = float(std::pow(2.0, action.bend / BEND_CENTRE_TO_END * bendRange / 12.0));
        break;
    case NoteAction::NONE: break;
    }
}
