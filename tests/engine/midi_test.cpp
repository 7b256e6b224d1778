// MIDI in: the byte parser against byte strings, and the mono note logic against
// message sequences, with the cases that leave a note stuck when they go wrong.
#include "common/midi_parser.hpp"
#include "engine/mono_notes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <vector>

// Failures print messages and actions in MIDI's own terms (found by argument lookup).
void PrintTo(const MidiMessage& m, std::ostream* os) {
    // Three bytes as "XX XX XX" take 8 characters and the terminator, well inside 16.
    char text[16];
    std::snprintf(text, sizeof text, "%02X %02X %02X", m.status, m.data1, m.data2);
    *os << text;
}

void PrintTo(const NoteAction& a, std::ostream* os) {
    // Indexed by a.kind, so the names must stay in the order of NoteAction's kind values.
    const char* kinds[] = {"NONE", "TRIGGER", "RETURN", "RELEASE", "SILENCE", "BEND"};
    *os << kinds[a.kind] << " note " << a.note << " velocity " << a.velocity << " bend " << a.bend
        << (a.bendCentred ? " bend centred" : "");
}

namespace {

// Feeds the bytes one at a time to a single parser, so running status and half-read messages carry
// across bytes, and collects every message that feed reports complete.
std::vector<MidiMessage> parse(const std::vector<std::uint8_t>& bytes) {
    MidiParser parser;
    std::vector<MidiMessage> messages;
    for (std::uint8_t byte : bytes) {
        MidiMessage message{0xAA, 0xAA, 0xAA}; // anything feed leaves unwritten shows
        if (parser.feed(byte, message)) messages.push_back(message);
    }
    return messages;
}

TEST(MidiParser, ByteStringsAndTheMessagesTheyGive) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::vector<MidiMessage> messages;
    };
    // The rules these cases pin down: real-time bytes (0xF8 and up) give a message at once, even
    // between data bytes or inside SysEx, and leave any running status and half-read message as
    // they were; SysEx swallows its data and, like system common, 0xF4, 0xF5 and a lone 0xF7,
    // cancels running status; data bytes with no status in force are dropped; a new status
    // abandons a half-read message. Messages with fewer data bytes have the rest written as 0.
    const Case cases[] = {
        {"note-on", {0x90, 0x3C, 0x64}, {{0x90, 0x3C, 0x64}}},
        {"channel kept", {0x8F, 0x3C, 0x40}, {{0x8F, 0x3C, 0x40}}},
        {"note-on velocity 0 as is", {0x93, 0x3C, 0x00}, {{0x93, 0x3C, 0x00}}},
        {"running status",
         {0x90, 0x3C, 0x64, 0x3E, 0x50, 0x3C, 0x00},
         {{0x90, 0x3C, 0x64}, {0x90, 0x3E, 0x50}, {0x90, 0x3C, 0x00}}},
        {"control change and poly aftertouch",
         {0xB1, 0x40, 0x7F, 0xA2, 0x3C, 0x10},
         {{0xB1, 0x40, 0x7F}, {0xA2, 0x3C, 0x10}}},
        {"pitch bend: LSB first", {0xE0, 0x01, 0x40}, {{0xE0, 0x01, 0x40}}},
        {"one data byte, with running status",
         {0xC2, 0x05, 0x06, 0xD3, 0x7F},
         {{0xC2, 0x05, 0x00}, {0xC2, 0x06, 0x00}, {0xD3, 0x7F, 0x00}}},
        {"real-time between data bytes, running status kept",
         {0x90, 0xF8, 0x3C, 0xFE, 0x64, 0xFA, 0x3E, 0xFF, 0x50},
         {{0xF8, 0, 0},
          {0xFE, 0, 0},
          {0x90, 0x3C, 0x64},
          {0xFA, 0, 0},
          {0xFF, 0, 0},
          {0x90, 0x3E, 0x50}}},
        {"real-time with no status in force", {0xF8, 0x3C, 0x64}, {{0xF8, 0, 0}}},
        {"SysEx with note-like data skipped, running status cancelled",
         {0x90, 0x3C, 0x64, 0xF0, 0x3C, 0x64, 0x3E, 0x50, 0xF7, 0x3E, 0x50},
         {{0x90, 0x3C, 0x64}}},
        {"real-time inside SysEx", {0xF0, 0x7E, 0xF8, 0x3C, 0x64, 0xF7}, {{0xF8, 0, 0}}},
        {"SysEx ended by a status", {0xF0, 0x3C, 0x64, 0x91, 0x3C, 0x64}, {{0x91, 0x3C, 0x64}}},
        {"system common parsed",
         {0xF1, 0x12, 0xF2, 0x01, 0x02, 0xF3, 0x05, 0xF6},
         {{0xF1, 0x12, 0x00}, {0xF2, 0x01, 0x02}, {0xF3, 0x05, 0x00}, {0xF6, 0, 0}}},
        {"system common cancels running status",
         {0x90, 0x3C, 0x64, 0xF3, 0x05, 0x3E, 0x50},
         {{0x90, 0x3C, 0x64}, {0xF3, 0x05, 0x00}}},
        {"tune request cancels running status",
         {0x90, 0x3C, 0x64, 0xF6, 0x3E, 0x50},
         {{0x90, 0x3C, 0x64}, {0xF6, 0, 0}}},
        {"undefined 0xF4 and 0xF5 skipped, cancel running status",
         {0x90, 0x3C, 0x64, 0xF4, 0x3E, 0x50, 0xF5, 0x3E, 0x50},
         {{0x90, 0x3C, 0x64}}},
        {"lone end of SysEx cancels running status",
         {0x90, 0x3C, 0x64, 0xF7, 0x3E, 0x50},
         {{0x90, 0x3C, 0x64}}},
        {"stray data bytes before any status",
         {0x3C, 0x64, 0x90, 0x3C, 0x64},
         {{0x90, 0x3C, 0x64}}},
        {"status interrupting a message abandons it",
         {0x90, 0x3C, 0xB0, 0x07, 0x64},
         {{0xB0, 0x07, 0x64}}},
        {"status interrupting a two-byte system message",
         {0xF2, 0x01, 0x90, 0x3C, 0x64},
         {{0x90, 0x3C, 0x64}}},
        {"system status interrupting leaves no status in force",
         {0x90, 0x3C, 0xF6, 0x64, 0x3E, 0x50},
         {{0xF6, 0, 0}}},
    };
    for (const Case& c : cases) {
        // Names the failing case; each case gets a fresh parser inside parse.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse(c.bytes), c.messages);
    }
}

// Channel is OR-ed into the low nibble, 0 to 15.
MidiMessage on(int key, int velocity, int channel = 0) {
    return {std::uint8_t(0x90 | channel), std::uint8_t(key), std::uint8_t(velocity)};
}
// A true note-off with release velocity 64; the note logic must treat it like a note-on of
// velocity 0.
MidiMessage off(int key, int channel = 0) {
    return {std::uint8_t(0x80 | channel), std::uint8_t(key), 0x40};
}
MidiMessage cc(int controller, int value, int channel = 0) {
    return {std::uint8_t(0xB0 | channel), std::uint8_t(controller), std::uint8_t(value)};
}
// Pitch bend on channel 0, LSB first: the 14-bit value is msb * 128 + lsb, and the note logic
// reports it less 8192, so wheel(0x00, 0x40) is 0 and wheel(0x00, 0x60) is 12288 - 8192 = 4096.
MidiMessage wheel(int lsb, int msb) {
    return {0xE0, std::uint8_t(lsb), std::uint8_t(msb)};
}
// The sustain pedal: values 64 and up count as down, 63 and below as up.
const MidiMessage PEDAL_DOWN = cc(64, 127), PEDAL_UP = cc(64, 0);

// Aggregate order is kind, note, velocity, bend; bendCentred is left at its default.
NoteAction trigger(int key, int velocity) {
    return {NoteAction::TRIGGER, key, velocity, 0};
}
// A return to an older key still held, with the velocity it was first pressed with.
NoteAction back(int key, int velocity) {
    return {NoteAction::RETURN, key, velocity, 0};
}
// A bend change carries only the bend; note and velocity are 0.
NoteAction bend(int bend) {
    return {NoteAction::BEND, 0, 0, bend};
}
// Marks the action that reset all controllers (controller 121) gives, which also centres the bend.
NoteAction centred(NoteAction action) {
    action.bendCentred = true;
    return action;
}
// NONE is the value-initialized action that every message with no effect must equal.
const NoteAction NONE{}, RELEASE{NoteAction::RELEASE, 0, 0, 0},
    SILENCE{NoteAction::SILENCE, 0, 0, 0};

// Three distinct keys; priority goes by order of pressing, not by pitch, as the re-pressed key A
// shows.
constexpr int A = 60, B = 64, C = 67;

TEST(MonoNotes, MessageSequencesAndTheActionsTheyGive) {
    struct Step {
        MidiMessage message;
        NoteAction action;
    };
    struct Case {
        const char* name;
        // Steps run in order on one MonoNotes, so each expected action depends on all the steps
        // before it.
        std::vector<Step> steps;
    };
    // Pedal up releases only the note that sounds when no key is held, and returns to a held key
    // otherwise; a key released under the pedal while another sounds is only forgotten. Controller
    // 123 releases and lets the pedal up, 120 silences and forgets every key, 121 lets the pedal
    // up and centres the bend but keeps keys held. Any channel counts alike.
    const Case cases[] = {
        {"press and release", {{on(A, 100), trigger(A, 100)}, {off(A), RELEASE}}},
        {"note-on velocity 0 as note-off", {{on(A, 100), trigger(A, 100)}, {on(A, 0), RELEASE}}},
        {"legato, older key released first",
         {{on(A, 90), trigger(A, 90)},
          {on(B, 50), trigger(B, 50)},
          {off(A), NONE},
          {off(B), RELEASE}}},
        {"legato, newer key released: back to the older with its velocity",
         {{on(A, 90), trigger(A, 90)},
          {on(B, 50), trigger(B, 50)},
          {off(B), back(A, 90)},
          {off(A), RELEASE}}},
        {"three keys, the middle one released first",
         {{on(A, 10), trigger(A, 10)},
          {on(B, 20), trigger(B, 20)},
          {on(C, 30), trigger(C, 30)},
          {on(B, 0), NONE},
          {off(C), back(A, 10)},
          {off(A), RELEASE}}},
        {"key pressed again moves to the top, once",
         {{on(A, 10), trigger(A, 10)},
          {on(B, 20), trigger(B, 20)},
          {on(A, 30), trigger(A, 30)},
          {off(A), back(B, 20)},
          {off(B), RELEASE}}},
        {"note-offs of keys not held",
         {{off(A), NONE},
          {on(B, 20), trigger(B, 20)},
          {off(C), NONE},
          {off(B), RELEASE},
          {off(B), NONE}}},
        {"pedal holds the release until pedal up",
         {{PEDAL_DOWN, NONE}, {on(A, 100), trigger(A, 100)}, {off(A), NONE}, {PEDAL_UP, RELEASE}}},
        {"pedal down at 64, up at 63",
         {{cc(64, 64), NONE},
          {on(A, 100), trigger(A, 100)},
          {off(A), NONE},
          {cc(64, 63), RELEASE}}},
        {"pedal up while the key is held: nothing",
         {{PEDAL_DOWN, NONE}, {on(A, 100), trigger(A, 100)}, {PEDAL_UP, NONE}, {off(A), RELEASE}}},
        {"pedal down after the key is pressed",
         {{on(A, 100), trigger(A, 100)},
          {PEDAL_DOWN, NONE},
          {off(A), NONE},
          {PEDAL_DOWN, NONE},
          {PEDAL_UP, RELEASE},
          {PEDAL_UP, NONE}}},
        {"pedal up returns to the key still held",
         {{on(A, 90), trigger(A, 90)},
          {PEDAL_DOWN, NONE},
          {on(B, 50), trigger(B, 50)},
          {off(B), NONE},
          {PEDAL_UP, back(A, 90)},
          {off(A), RELEASE}}},
        {"pedal: a key that is not sounding is only forgotten",
         {{PEDAL_DOWN, NONE},
          {on(A, 90), trigger(A, 90)},
          {on(B, 50), trigger(B, 50)},
          {off(A), NONE},
          {PEDAL_UP, NONE},
          {off(B), RELEASE}}},
        {"pedal: a held-over key pressed again",
         {{PEDAL_DOWN, NONE},
          {on(A, 90), trigger(A, 90)},
          {off(A), NONE},
          {on(A, 70), trigger(A, 70)},
          {PEDAL_UP, NONE},
          {off(A), RELEASE}}},
        {"pedal: held-over keys replace each other",
         {{PEDAL_DOWN, NONE},
          {on(A, 90), trigger(A, 90)},
          {off(A), NONE},
          {on(B, 50), trigger(B, 50)},
          {off(B), NONE},
          {PEDAL_UP, RELEASE}}},
        {"all notes off clears the held keys",
         {{on(A, 90), trigger(A, 90)},
          {on(B, 50), trigger(B, 50)},
          {cc(123, 0), RELEASE},
          {off(B), NONE},
          {off(A), NONE},
          {on(C, 30), trigger(C, 30)},
          {off(C), RELEASE}}},
        {"all notes off when the note-offs were lost",
         {{on(A, 90), trigger(A, 90)},
          {on(B, 50), trigger(B, 50)},
          {cc(123, 0), RELEASE},
          {on(C, 30), trigger(C, 30)},
          {off(C), RELEASE}}},
        {"all sound off silences, whatever sounds, and forgets the keys",
         {{on(A, 90), trigger(A, 90)},
          {on(B, 50), trigger(B, 50)},
          {cc(120, 0), SILENCE},
          {off(B), NONE},
          {on(C, 30), trigger(C, 30)},
          {off(C), RELEASE},
          {cc(120, 0), SILENCE}}},
        {"all sound off clears the pedal's key",
         {{PEDAL_DOWN, NONE},
          {on(A, 90), trigger(A, 90)},
          {off(A), NONE},
          {cc(120, 0), SILENCE},
          {PEDAL_UP, NONE}}},
        {"pedal with all notes off: the pedal is up afterwards",
         {{PEDAL_DOWN, NONE},
          {on(A, 90), trigger(A, 90)},
          {cc(123, 0), RELEASE},
          {on(B, 50), trigger(B, 50)},
          {off(B), RELEASE}}},
        {"reset all controllers lets the pedal up and centres the wheel, keys stay held",
         {{PEDAL_DOWN, NONE},
          {{0xE0, 0x00, 0x60}, bend(4096)},
          {on(A, 90), trigger(A, 90)},
          {on(B, 50), trigger(B, 50)},
          {off(B), NONE},
          {cc(121, 0), centred(back(A, 90))},
          {off(A), RELEASE}}},
        {"reset all controllers with a key held and no pedal",
         {{on(A, 90), trigger(A, 90)}, {cc(121, 0), centred(NONE)}, {off(A), RELEASE}}},
        {"reset all controllers lets a held-over key go",
         {{PEDAL_DOWN, NONE},
          {on(A, 90), trigger(A, 90)},
          {off(A), NONE},
          {cc(121, 0), centred(RELEASE)}}},
        {"all notes off with nothing sounding",
         {{cc(123, 0), NONE}, {on(A, 90), trigger(A, 90)}, {off(A), RELEASE}, {cc(123, 0), NONE}}},
        {"pitch bend: 14 bits, centre 8192",
         {{wheel(0x00, 0x00), bend(-8192)},
          {wheel(0x00, 0x40), bend(0)},
          {wheel(0x7F, 0x7F), bend(8191)},
          {wheel(0x00, 0x01), bend(128 - 8192)},
          {wheel(0x01, 0x00), bend(1 - 8192)}}},
        {"other messages do nothing and leave the note",
         {{on(A, 90), trigger(A, 90)},
          {cc(7, 100), NONE},
          {cc(1, 0), NONE},
          {{0xA0, A, 50}, NONE},
          {{0xC0, 5, 0}, NONE},
          {{0xD0, 50, 0}, NONE},
          {{0xF8, 0, 0}, NONE},
          {{0xF2, 1, 2}, NONE},
          {off(A), RELEASE}}},
        {"all channels alike",
         {{on(A, 90, 0), trigger(A, 90)},
          {cc(64, 127, 9), NONE},
          {off(A, 5), NONE},
          {cc(64, 0, 15), RELEASE},
          {{0xE3, 0x00, 0x40}, bend(0)},
          {on(B, 50, 2), trigger(B, 50)},
          {cc(123, 0, 7), RELEASE}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh MonoNotes per case, so no keys or pedal carry over between cases; steps are
        // reported from 1.
        MonoNotes notes;
        for (std::size_t i = 0; i < c.steps.size(); ++i)
            EXPECT_EQ(notes.apply(c.steps[i].message), c.steps[i].action) << "step " << i + 1;
    }
}

TEST(MonoNotes, ResetForgetsKeysAndPedal) {
    MonoNotes notes;
    // Two keys held and the pedal down, then reset must forget all three.
    notes.apply(on(A, 90));
    notes.apply(on(B, 50));
    notes.apply(PEDAL_DOWN);
    notes.reset();
    // Note-offs of the keys held before the reset find nothing to release or return to.
    EXPECT_EQ(notes.apply(off(B)), NONE);
    EXPECT_EQ(notes.apply(off(A)), NONE);
    EXPECT_EQ(notes.apply(on(C, 30)), trigger(C, 30));
    // The release comes at once, which shows the pedal is no longer down.
    EXPECT_EQ(notes.apply(off(C)), RELEASE) << "the pedal came up with the reset";
}

// Every key down at once fills the storage; pressing them again must not overflow it.
TEST(MonoNotes, EveryKeyHeldAtOnce) {
    // Velocity key % 127 + 1 maps keys 0 to 127 into 1 to 127, so no press is ever a velocity-0
    // note-off; key 127 gets 1.
    MonoNotes notes;
    // The second round presses every held key again; each must trigger and move to the top without
    // adding a second entry.
    for (int round = 0; round < 2; ++round)
        for (int key = 0; key < 128; ++key)
            ASSERT_EQ(notes.apply(on(key, key % 127 + 1)), trigger(key, key % 127 + 1));
    // Releasing from the top down, each off returns to the key just below with its velocity, so
    // key 127 goes back to 126 at 127.
    for (int key = 127; key > 0; --key)
        ASSERT_EQ(notes.apply(off(key)), back(key - 1, (key - 1) % 127 + 1));
    // The last key held releases the note.
    EXPECT_EQ(notes.apply(off(0)), RELEASE);
}

// The whole path from bytes: running status carrying note-offs as velocity 0.
TEST(MidiParserToMonoNotes, RunningStatusLegato) {
    // After 0x90, running status carries B 50 as a note-on; the real-time 0xF8 comes out as its
    // own message and does nothing; then B 0 and A 0 are note-ons of velocity 0, heard as
    // note-offs.
    const std::uint8_t bytes[] = {0x90, A, 90, B, 50, 0xF8, B, 0, A, 0};
    const NoteAction actions[] = {trigger(A, 90), trigger(B, 50), NONE, back(A, 90), RELEASE};
    MidiParser parser;
    MonoNotes notes;
    std::vector<NoteAction> seen;
    for (std::uint8_t byte : bytes) {
        // Value-initialized; it is passed on only when feed reports a whole message.
        MidiMessage message{};
        // Only complete messages reach the note logic, so each entry of seen matches one message,
        // real-time ones included.
        if (parser.feed(byte, message)) seen.push_back(notes.apply(message));
    }
    EXPECT_EQ(seen, std::vector<NoteAction>(std::begin(actions), std::end(actions)));
}

} // namespace
