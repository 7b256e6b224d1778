#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One message of a MIDI file at the frame (44100 a second, from the file's start) its
// time rounds to.
struct FileMessage {
    std::int64_t frame;
    int size; // 1 to 3 bytes
    std::uint8_t bytes[3];
};

// Reads a Standard MIDI File of format 0 or 1: every track merged in time (a message of an
// earlier track first where two share a tick), the tempo map from every track, running
// status; SysEx and meta events are skipped. Division in ticks per quarter note or in SMPTE
// frames. On a fault returns false with what is wrong in `error` ("not a MIDI file (no
// MThd header)", "track 2 runs past the end of the file", ...).
bool parseMidiFile(const std::vector<std::uint8_t>& data, std::vector<FileMessage>& messages,
                   std::string& error);
