// One instrument is a whole synthesizer: instances share nothing, and a block of any
// length renders the same sound with each message at its frame.
#include "engine/instrument.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

TimedMidi message(int frame, std::uint8_t status, std::uint8_t data1, std::uint8_t data2) {
    return {frame, 3, {status, data1, data2}};
}

// A part with every waveform at work: voice 0's carrier noisy (the generator's draws), the
// modulators moving, notes and a bend at chosen frames.
const std::vector<TimedMidi> PART = {
    message(0, 0x90, 69, 127),    message(700, 0xE0, 0x00, 0x50), message(1501, 0x90, 72, 90),
    message(1502, 0x80, 72, 0),   message(3000, 0xB0, 64, 127),   message(3001, 0x80, 69, 0),
    message(5555, 0xB0, 64, 0),   message(7000, 0x90, 60, 64),    message(9000, 0xB0, 120, 0),
    message(9100, 0x90, 62, 127),
};
constexpr int PART_FRAMES = 12000;

void makeNoisy(Instrument& instrument) {
    instrument.osc1().wave = NOISE;
    instrument.osc1().ampl = 0.5f;
    instrument.lfo1().freq = 5.0f;
    instrument.lfo2().freq = 3.0f;
    instrument.lfo2().ampl = 0.01f;
    instrument.lfo3().freq = 0.5f;
    instrument.lfo3().ampl = 0.3f;
    instrument.vca.sustain = 0.5f;
}

// Renders PART in blocks of `block` frames, each block given its own messages with frames
// counted from its start.
std::vector<std::int16_t> renderInBlocks(Instrument& instrument, int block) {
    std::vector<std::int16_t> out(std::size_t(PART_FRAMES) * 2);
    std::vector<TimedMidi> events;
    for (int start = 0; start < PART_FRAMES; start += block) {
        const int frames = std::min(block, PART_FRAMES - start);
        events.clear();
        for (TimedMidi event : PART)
            if (event.frame >= start && event.frame < start + frames) {
                event.frame -= start;
                events.push_back(event);
            }
        instrument.render(events.data(), int(events.size()), out.data() + 2 * start, frames);
    }
    return out;
}

std::vector<std::int16_t> renderAlone(int block) {
    Instrument instrument;
    makeNoisy(instrument);
    return renderInBlocks(instrument, block);
}

TEST(Instrument, AnyBlockLengthPlaysTheSameSound) {
    const std::vector<std::int16_t> whole = renderAlone(PART_FRAMES);
    ASSERT_NE(std::count(whole.begin(), whole.end(), 0), std::ptrdiff_t(whole.size()));
    for (int block : {1, 64, 1000, 8192})
        EXPECT_EQ(renderAlone(block), whole) << block << "-frame blocks";
}

TEST(Instrument, TwoInstancesSideBySideTouchNothingOfEachOther) {
    const std::vector<std::int16_t> alone = renderAlone(64);

    // Interleaved on one thread with a second instance that plays other notes, with the
    // noise waveform too, and prints its notices nowhere.
    Instrument first, second;
    makeNoisy(first);
    makeNoisy(second);
    second.osc1().ampl = 0.9f;
    std::vector<std::int16_t> out(alone.size()), other(alone.size());
    const TimedMidi otherNote = message(10, 0x90, 50, 30);
    for (int start = 0; start < PART_FRAMES; start += 64) {
        const int frames = std::min(64, PART_FRAMES - start);
        std::vector<TimedMidi> events;
        for (TimedMidi event : PART)
            if (event.frame >= start && event.frame < start + frames) {
                event.frame -= start;
                events.push_back(event);
            }
        first.render(events.data(), int(events.size()), out.data() + 2 * start, frames);
        second.render(&otherNote, 1, other.data() + 2 * start, frames);
    }
    EXPECT_EQ(out, alone);
    EXPECT_NE(other, alone);
}

TEST(Instrument, FloatOutputIsTheSixteenBitStreamScaled) {
    Instrument a, b;
    makeNoisy(a);
    makeNoisy(b);
    const TimedMidi note = message(3, 0x90, 69, 100);
    std::vector<std::int16_t> stereo(2 * 2048);
    std::vector<float> left(2048), right(2048);
    a.render(&note, 1, stereo.data(), 2048);
    b.render(&note, 1, left.data(), right.data(), 2048);
    for (int i = 0; i < 2048; ++i) {
        ASSERT_EQ(left[i], float(stereo[2 * i]) / 32768.0f) << "frame " << i;
        ASSERT_EQ(right[i], left[i]) << "frame " << i;
    }
}

TEST(Instrument, NoteStartsAtItsFrame) {
    Instrument instrument; // at rest: silent until the note
    const TimedMidi note = message(37, 0x90, 69, 127);
    std::vector<std::int16_t> out(2 * 256);
    instrument.render(&note, 1, out.data(), 256);
    const auto first = std::find_if(out.begin(), out.end(), [](std::int16_t s) { return s != 0; });
    // The envelope's first tick after the trig is level 0: sound from the frame after.
    EXPECT_EQ((first - out.begin()) / 2, 38);
}

} // namespace
