#include "common/midi_parser.hpp"

namespace {

// No status in force afterwards: SysEx and its end, the undefined 0xF4 and 0xF5.
constexpr std::int8_t SKIPPED = -1;

// Data bytes after each channel status, by its high nibble 0x8 to 0xE.
constexpr std::int8_t CHANNEL_LENGTHS[7] = {2, 2, 2, 2, 1, 1, 2};

// Data bytes after each system common status, by its low nibble 0x0 to 0x7.
constexpr std::int8_t SYSTEM_LENGTHS[8] = {SKIPPED, 1, 2, 1, SKIPPED, SKIPPED, 0, SKIPPED};

} // namespace

int midiMessageLength(std::uint8_t status) {
    if (status >= 0xF8) return 1;
    if (status >= 0xF0) return SYSTEM_LENGTHS[status & 0x0F] + 1; // SKIPPED gives 0
    if (status >= 0x80) return CHANNEL_LENGTHS[(status >> 4) - 8] + 1;
    return 0;
}

bool MidiParser::feed(std::uint8_t byte, MidiMessage& message) {
    if (byte >= 0xF8) { // real-time: stands alone, even between the data bytes of a message
        message = {byte, 0, 0};
        return true;
    }
    if (byte >= 0x80) { // a new status abandons any message in progress
        received = 0;
        const bool channel = byte < 0xF0;
        const std::int8_t length =
            channel ? CHANNEL_LENGTHS[(byte >> 4) - 8] : SYSTEM_LENGTHS[byte & 0x0F];
        status = length > 0 ? byte : 0; // system messages cancel running status
        expected = length > 0 ? std::uint8_t(length) : 0;
        if (length != 0) return false;
        message = {byte, 0, 0};
        return true;
    }
    if (status == 0) return false; // no status in force, or inside SysEx: not ours to read
    data[received++] = byte;
    if (received < expected) return false;
    message = {status, data[0], expected == 2 ? data[1] : std::uint8_t(0)};
    received = 0;
    if (status >= 0xF0) status = 0; // system common messages have no running status
    return true;
}
