// Standard MIDI Files as a table of small files: formats 0 and 1, tempo maps, running
// status, SysEx and meta events, SMPTE time; each message at the frame its time rounds
// to. And the faults a file can have, each refused with what is wrong.
#include "engine/midi_file.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds the 14-byte MThd chunk: the fixed length 6, then format, track count and division as
// big-endian 16-bit fields. Format and track count fill only the low byte, so they hold values up
// to 255; division keeps both bytes, which lets 0xE728 and 0xE628 reach the parser as SMPTE
// divisions.
Bytes header(int format, int tracks, int division) {
    return {'M',
            'T',
            'h',
            'd',
            0,
            0,
            0,
            6,
            0,
            std::uint8_t(format),
            0,
            std::uint8_t(tracks),
            std::uint8_t(division >> 8),
            std::uint8_t(division)};
}

// Wraps event bytes in an MTrk chunk whose 4-byte big-endian length is the events' count, so a
// track built here always claims exactly the bytes it holds; a length that overruns the file is
// made by cutting the joined file instead.
Bytes track(const Bytes& events) {
    const auto n = std::uint32_t(events.size());
    Bytes chunk = {'M',
                   'T',
                   'r',
                   'k',
                   std::uint8_t(n >> 24),
                   std::uint8_t(n >> 16),
                   std::uint8_t(n >> 8),
                   std::uint8_t(n)};
    chunk.insert(chunk.end(), events.begin(), events.end());
    return chunk;
}

// Concatenates in order; used both for whole files of chunks and for a track's groups of events.
Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The end-of-track meta event at delta 0, the last event of every well-formed track here.
const Bytes END = {0x00, 0xFF, 0x2F, 0x00};
// A set-tempo meta event: microseconds per quarter note in 3 big-endian bytes, so values must stay
// below 2^24; 500000 is 120 a minute, 250000 is 240, 1000000 is 60.
Bytes tempo(std::uint32_t microseconds) { // at delta 0
    return {0x00,
            0xFF,
            0x51,
            0x03,
            std::uint8_t(microseconds >> 16),
            std::uint8_t(microseconds >> 8),
            std::uint8_t(microseconds)};
}

// (frame, first byte, second byte) of each message read.
std::vector<std::tuple<std::int64_t, int, int>> read(const Bytes& file) {
    std::vector<FileMessage> messages;
    std::string error;
    // A file that fails to parse is a test failure, but the comparison still runs on whatever the
    // vector holds.
    EXPECT_TRUE(parseMidiFile(file, messages, error)) << error;
    std::vector<std::tuple<std::int64_t, int, int>> got;
    // Only the first two bytes are kept; for a two-byte message such as program change the second
    // is its one data byte.
    for (const FileMessage& m : messages)
        got.emplace_back(m.frame, m.bytes[0], m.bytes[1]);
    return got;
}

TEST(MidiFile, MessagesAtTheirFrames) {
    // Worked times: a delta of 0x83 0x60 is 3 * 128 + 96 = 480 ticks; 0x10 is 16 ticks, 16 / 480
    // of 22050 = 735 frames; the tempo change gives 22050 + 44100 = 66150; at 96 a quarter and
    // 250000, 96 ticks are 11025 frames and 48 ticks 5512.5, rounded to 5513; in SMPTE, 0x81 0x48
    // is 200 ticks at 25 * 40 = 1000 a second, 0.2 s or 8820 frames.
    struct Case {
        const char* name;
        Bytes file;
        std::vector<std::tuple<std::int64_t, int, int>> expected;
    };
    // 480 ticks a quarter at 120 a minute: 480 ticks is half a second, 22050 frames.
    const Case cases[] = {
        {"format 0, default tempo",
         join({header(0, 1, 480),
               track(join({{0x00, 0x90, 69, 100}, {0x83, 0x60, 0x80, 69, 0}, END}))}),
         {{0, 0x90, 69}, {22050, 0x80, 69}}},
        {"running status, a SysEx and a text event between",
         join({header(0, 1, 480), track(join({{0x00, 0x90, 60, 100},
                                              {0x10, 61, 100},
                                              {0x00, 0xF0, 0x03, 0x7E, 0x01, 0xF7},
                                              {0x00, 0xFF, 0x01, 0x02, 'h', 'i'},
                                              {0x10, 0x90, 62, 100},
                                              {0x10, 63, 0},
                                              END}))}),
         {{0, 0x90, 60}, {735, 0x90, 61}, {1470, 0x90, 62}, {2205, 0x90, 63}}},
        {"a tempo change halfway: 60 a minute from tick 480",
         join({header(0, 1, 480), track(join({tempo(500000),
                                              {0x83, 0x60, 0xFF, 0x51, 0x03, 0x0F, 0x42, 0x40},
                                              {0x83, 0x60, 0x90, 69, 1},
                                              END}))}),
         {{66150, 0x90, 69}}},
        {"format 1: the tempo in track 1, notes in tracks 2 and 3 merged",
         join({header(1, 3, 96), track(join({tempo(250000), END})),
               track(join({{0x60, 0x90, 64, 90}, END})),
               track(join({{0x30, 0xB0, 7, 100}, {0x30, 0x90, 65, 90}, END}))}),
         {{5513, 0xB0, 7}, {11025, 0x90, 64}, {11025, 0x90, 65}}},
        {"SMPTE: 25 frames a second, 40 ticks a frame",
         join({header(0, 1, 0xE728), track(join({{0x81, 0x48, 0xC0, 5}, END}))}),
         {{8820, 0xC0, 5}}},
        {"an unknown chunk before the track is skipped",
         join({header(0, 1, 480), Bytes{'X', 'Y', 'Z', 'W', 0, 0, 0, 2, 1, 2},
               track(join({{0x00, 0x90, 69, 100}, END}))}),
         {{0, 0x90, 69}}},
    };
    // Whole lists are compared, so order matters: the two note-ons at frame 11025 must come in
    // track order.
    for (const Case& c : cases)
        EXPECT_EQ(read(c.file), c.expected) << c.name;
}

// Each faulty file must be refused and reported with exactly this text.
TEST(MidiFile, FaultsAreRefusedWithWhatIsWrong) {
    // A one-track file that parses; two of the faults are this file cut short.
    const Bytes good = join({header(0, 1, 480), track(join({{0x00, 0x90, 69, 100}, END}))});
    // The five-byte time 0x81 0x80 0x80 0x80 0x00 is one byte past the four a time may use; the
    // SysEx declares 5 bytes but holds 1; 0xF8 is the status 248 of the message text.
    const std::pair<Bytes, const char*> cases[] = {
        {Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 6}, "not a MIDI file (no MThd header)"},
        {Bytes(good.begin(), good.begin() + 10), "the header is cut short"},
        {join({header(2, 1, 480), track(END)}), "format 2 (only formats 0 and 1 are played)"},
        {join({header(0, 1, 0), track(END)}), "a division of 0 ticks"},
        {header(0, 2, 480), "cut short: 0 of 2 tracks"},
        {Bytes(good.begin(), good.end() - 2), "track 1 runs past the end of the file"},
        {join({header(0, 1, 480), track({0x00, 0x90, 69})}),
         "track 1: a message cut short at the track's end"},
        {join({header(0, 1, 480), track({0x00, 45, 100})}),
         "track 1: a data byte with no status in force"},
        {join({header(0, 1, 480), track({0x81, 0x80, 0x80, 0x80, 0x00, 0x90, 1, 1})}),
         "track 1: a time that runs past the track's end or is longer than 4 bytes"},
        {join({header(0, 1, 480), track({0x00, 0xFF, 0x51, 0x02, 1, 2})}),
         "track 1: a tempo event that is not 3 bytes of a tempo above 0"},
        {join({header(0, 1, 480), track({0x00, 0xF0, 0x05, 1})}),
         "track 1: a SysEx event runs past the track's end"},
        {join({header(0, 1, 480), track({0x00, 0xF8})}),
         "track 1: a system message (status 248) where a file has none"},
        {join({header(0, 1, 0xE628), track(END)}),
         "an SMPTE division that is none of 24, 25, 29.97 or 30 frames a second"},
    };
    // A fresh vector and error string for every case, so no text left from an earlier case can
    // satisfy the check.
    for (const auto& [file, expected] : cases) {
        std::vector<FileMessage> messages;
        std::string error;
        EXPECT_FALSE(parseMidiFile(file, messages, error)) << expected;
        EXPECT_EQ(error, expected);
    }
}

} // namespace
