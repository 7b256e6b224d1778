#pragma once

#include <cstdint>

// One MIDI message as the parser delivers it.
struct MidiMessage {
    std::uint8_t status; // status byte; channel messages carry the channel in the low nibble
    std::uint8_t data1;  // first data byte, 0..127; 0 when the message has none
    std::uint8_t data2;  // second data byte, 0..127; 0 when the message has fewer

    bool operator==(const MidiMessage&) const = default;
};

// The length in bytes, status included, of a message that begins with `status` (1 for a
// real-time byte or a status without data bytes); 0 for a byte that begins none (a data
// byte, SysEx and its end, the undefined system statuses).
int midiMessageLength(std::uint8_t status);

// Turns a stream of raw MIDI bytes into messages, one byte at a time: channel messages
// with running status, real-time bytes wherever they come, system common messages; SysEx
// is skipped. JACK and PipeWire deliver whole messages; their bytes come through here too,
// so every input takes one path.
// Real-time safe: fixed storage, no allocation, no lock, nothing printed.
class MidiParser {
  public:
    // Takes the next byte; true when it completes a message, which is written to message.
    bool feed(std::uint8_t byte, MidiMessage& message);

  private:
    std::uint8_t status = 0;   // status whose data bytes are awaited; 0: none in force
    std::uint8_t data[2] = {}; // data bytes received so far, in order
    std::uint8_t expected = 0; // data bytes the status in force takes
    std::uint8_t received = 0; // data bytes of the message in progress
};
