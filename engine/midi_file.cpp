/*
 * Reads a Standard MIDI File into messages timed in frames. A bounded Reader walks the header and
 * the chunks; each MTrk chunk is handed, as a Reader over its own bytes only, to readTrack, which
 * appends its channel messages and tempo changes with absolute ticks to one shared list. That list
 * is then stably sorted by tick and track, and a single pass turns ticks into seconds through the
 * tempo in force, rounding each message's time to a frame at MIX_RATE. `messages` is cleared only
 * once every chunk has been read, so a file that fails leaves it as it was.
 */
#include "engine/midi_file.hpp"

#include "common/midi_parser.hpp"
#include "engine/mix_rate.hpp"

#include <algorithm>
#include <cmath>

namespace {

constexpr double DEFAULT_TEMPO = 500000.0; // microseconds a quarter note: 120 a minute

// A message or a tempo change at its tick, in the order read.
struct Timed {
    // Absolute tick from the track's start, the sum of every delta before it; 64 bits, so no run
    // of deltas overflows it.
    std::int64_t tick;
    int track, order;
    bool tempo; // a tempo change: `microseconds` a quarter note from `tick` on
    double microseconds;
    FileMessage message;
};

// A cursor over a byte range that never reads past its end: a read that would reports false
// instead, leaving any value it was building partly built.
class Reader {
  public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool atEnd() const { return at_ >= size_; }
    std::size_t left() const { return size_ - at_; }
    std::size_t at() const { return at_; }
    bool byte(std::uint8_t& value) {
        if (at_ >= size_) return false;
        value = data_[at_++];
        return true;
    }
    bool skip(std::size_t count) {
        if (count > left()) return false;
        at_ += count;
        return true;
    }
    bool bigEndian(int bytes, std::uint32_t& value) {
        value = 0;
        for (int i = 0; i < bytes; ++i) {
            std::uint8_t b = 0;
            if (!byte(b)) return false;
            value = value << 8 | b;
        }
        return true;
    }
    // A variable-length quantity: at most four bytes.
    bool quantity(std::uint32_t& value) {
        value = 0;
        for (int i = 0; i < 4; ++i) {
            std::uint8_t b = 0;
            if (!byte(b)) return false;
            // Seven bits a byte, most significant first; a set top bit means another byte follows.
            // The bytes 0x81 0x00 give 128.
            value = value << 7 | (b & 0x7Fu);
            if ((b & 0x80) == 0) return true;
        }
        // A fourth byte that still has its top bit set makes the quantity longer than four bytes,
        // which is reported as a failure.
        return false;
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// Reads one track's events into `timed`; false with `error` set.
bool readTrack(Reader track, int number, std::vector<Timed>& timed, std::string& error) {
    const std::string name = "track " + std::to_string(number);
    std::int64_t tick = 0;
    // The last channel status seen, 0 when none is in force; a data byte where a status is
    // expected reuses it.
    std::uint8_t running = 0;
    while (!track.atEnd()) {
        std::uint32_t delta = 0;
        if (!track.quantity(delta)) {
            error = name + ": a time that runs past the track's end or is longer than 4 bytes";
            return false;
        }
        tick += delta;
        std::uint8_t status = 0;
        if (!track.byte(status)) {
            error = name + ": an event cut short at the track's end";
            return false;
        }
        if (status == 0xFF || status == 0xF0 || status == 0xF7) {
            running = 0; // meta events and SysEx cancel running status
            std::uint8_t type = 0;
            if (status == 0xFF && !track.byte(type)) {
                error = name + ": a meta event cut short at the track's end";
                return false;
            }
            std::uint32_t length = 0;
            // Checking the length against what is left here is what lets the skip below always
            // succeed.
            if (!track.quantity(length) || length > track.left()) {
                error = name + ": a " + std::string(status == 0xFF ? "meta" : "SysEx") +
                        " event runs past the track's end";
                return false;
            }
            if (status == 0xFF && type == 0x51) { // tempo: microseconds a quarter note
                std::uint32_t microseconds = 0;
                // The length is checked first, so a tempo of the wrong size is never read. A tempo
                // of 0 would make every later tick last no time.
                if (length != 3 || !track.bigEndian(3, microseconds) || microseconds == 0) {
                    error = name + ": a tempo event that is not 3 bytes of a tempo above 0";
                    return false;
                }
                timed.push_back({tick, number, int(timed.size()), true, double(microseconds), {}});
                continue;
            }
            track.skip(length);
            // Bytes that follow the end-of-track event inside the chunk are ignored.
            if (status == 0xFF && type == 0x2F) break; // end of track
            continue;
        }
        std::uint8_t first = 0;
        if (status < 0x80) { // running status: this is the first data byte
            if (running == 0) {
                error = name + ": a data byte with no status in force";
                return false;
            }
            first = status;
            status = running;
        } else if (status >= 0xF0) {
            error = name + ": a system message (status " + std::to_string(status) +
                    ") where a file has none";
            return false;
        } else {
            // A new status is remembered before its first data byte is read, so later events can
            // run on it.
            running = status;
            if (!track.byte(first)) {
                error = name + ": a message cut short at the track's end";
                return false;
            }
        }
        // For the channel statuses that reach here this is 2 or 3; a 2-byte message leaves
        // bytes[2] at 0.
        const int size = midiMessageLength(status);
        // The frame stays 0 until the tempo map gives this tick a time.
        FileMessage message{0, size, {status, first, 0}};
        if (size == 3 && !track.byte(message.bytes[2])) {
            error = name + ": a message cut short at the track's end";
            return false;
        }
        // Under running status `first` is already below 0x80; with an explicit status either data
        // byte may have the top bit set.
        if (first > 0x7F || message.bytes[2] > 0x7F) {
            error = name + ": a data byte above 127";
            return false;
        }
        timed.push_back({tick, number, int(timed.size()), false, 0.0, message});
    }
    return true;
}

} // namespace

bool parseMidiFile(const std::vector<std::uint8_t>& data, std::vector<FileMessage>& messages,
                   std::string& error) {
    Reader file(data.data(), data.size());
    std::uint32_t tag = 0, length = 0, format = 0, tracks = 0, division = 0;
    if (!file.bigEndian(4, tag) || tag != 0x4D546864) { // "MThd"
        error = "not a MIDI file (no MThd header)";
        return false;
    }
    // A header longer than 6 bytes has its extra bytes skipped; a shorter one is refused.
    if (!file.bigEndian(4, length) || length < 6 || !file.bigEndian(2, format) ||
        !file.bigEndian(2, tracks) || !file.bigEndian(2, division) || !file.skip(length - 6)) {
        error = "the header is cut short";
        return false;
    }
    if (format > 1) {
        error = "format " + std::to_string(format) + " (only formats 0 and 1 are played)";
        return false;
    }
    if (division == 0) {
        error = "a division of 0 ticks";
        return false;
    }

    std::vector<Timed> timed;
    // `number` counts only MTrk chunks, so the loop reads `tracks` of them, whatever other chunks
    // lie between.
    for (std::uint32_t number = 1; number <= tracks;) {
        // The header promised more tracks than the file holds.
        if (file.atEnd()) {
            error = "cut short: " + std::to_string(number - 1) + " of " + std::to_string(tracks) +
                    " tracks";
            return false;
        }
        const std::size_t start = file.at();
        if (!file.bigEndian(4, tag) || !file.bigEndian(4, length)) {
            error = "a chunk header cut short at byte " + std::to_string(start);
            return false;
        }
        if (length > file.left()) {
            error =
                (tag == 0x4D54726B ? "track " + std::to_string(number) : std::string("a chunk")) +
                " runs past the end of the file";
            return false;
        }
        if (tag !=
            0x4D54726B) { // not "MTrk": a chunk of another kind, skipped as the standard asks
            file.skip(length);
            continue;
        }
        // The track's Reader spans only its own chunk, so a fault inside it cannot read into the
        // next chunk. The outer cursor then moves past the whole chunk.
        if (!readTrack(Reader(data.data() + file.at(), length), int(number), timed, error))
            return false;
        file.skip(length);
        ++number;
    }

    // Ticks to seconds through the tempo map, every track's changes in tick order.
    std::stable_sort(timed.begin(), timed.end(), [](const Timed& a, const Timed& b) {
        // The stable sort keeps read order among events that share a tick and a track. Where a
        // tempo change shares a tick with messages, its place among them changes nothing, because
        // zero ticks pass between them.
        if (a.tick != b.tick) return a.tick < b.tick;
        return a.track < b.track;
    });
    const bool smpte = (division & 0x8000) != 0;
    // Ticks per quarter note: at a division of 480 and the default tempo this is 0.5 / 480, about
    // 0.00104 seconds a tick.
    double secondsPerTick = DEFAULT_TEMPO / 1e6 / division;
    if (smpte) {
        // The high byte holds the frame rate negated as a signed byte: 0xE7 is -25, so 25 frames;
        // the low byte is ticks per frame.
        const int framesPerSecond = -int(std::int8_t(division >> 8));
        const int ticksPerFrame = int(division & 0xFF);
        if (ticksPerFrame == 0 || (framesPerSecond != 24 && framesPerSecond != 25 &&
                                   framesPerSecond != 29 && framesPerSecond != 30)) {
            error = "an SMPTE division that is none of 24, 25, 29.97 or 30 frames a second";
            return false;
        }
        // 29 stands for the 29.97 rate, 30000 / 1001.
        const double fps = framesPerSecond == 29 ? 30000.0 / 1001.0 : framesPerSecond;
        // For division 0xE728, 25 frames of 40 ticks give 1 / 1000 of a second a tick.
        secondsPerTick = 1.0 / (fps * ticksPerFrame);
    }
    messages.clear();
    std::int64_t lastTick = 0;
    double seconds = 0.0;
    for (const Timed& event : timed) {
        // The interval up to this event is timed at the tempo in force before it, so a tempo
        // change acts only on the ticks that follow it.
        seconds += double(event.tick - lastTick) * secondsPerTick;
        lastTick = event.tick;
        if (event.tempo) {
            // In SMPTE time a tick has a fixed length, so tempo events change nothing.
            if (!smpte) secondsPerTick = event.microseconds / 1e6 / division;
            continue;
        }
        FileMessage message = event.message;
        // Each message's time is rounded on its own, so rounding does not build up from one
        // message to the next.
        message.frame = std::llround(seconds * MIX_RATE);
        messages.push_back(message);
    }
    return true;
}
