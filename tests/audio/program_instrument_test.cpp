// The program's sound is its instrument's: the stream's callbacks, called as the sound
// library calls them (the buffer rendered in pieces, each message between two), give the
// samples an instrument of its own renders for the same messages at the same frames.
#include "audio/fill_stream.hpp"
#include "audio/globals.hpp"
#include "audio/midi_in.hpp"
#include "tests/audio/fake_fsound.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

TEST(ProgramInstrument, StreamCallbacksRenderAsTheInstrument) {
    const std::vector<TimedMidi> part = {
        {5, 3, {0x90, 69, 127}}, {300, 3, {0xE0, 0x00, 0x30}}, {301, 3, {0x90, 74, 80}},
        {900, 3, {0x80, 74, 0}}, {1200, 3, {0xB0, 123, 0}},    {1500, 3, {0x90, 57, 10}},
    };
    constexpr int FRAMES = 2048, BUFFER = 512;

    gInstrument = new Instrument; // never freed, as in the program
    gSynth = &gInstrument->synth;
    gVca = &gInstrument->vca;
    gScreen = nullptr;
    gInstrument->osc1().wave = NOISE; // the generator's draws too
    gInstrument->lfo1().freq = 5.0f;
    std::vector<unsigned char> program(std::size_t(FRAMES) * 4);
    std::size_t next = 0;
    for (int start = 0; start < FRAMES; start += BUFFER) {
        int done = start;
        while (done < start + BUFFER) {
            while (next < part.size() && part[next].frame <= done) {
                playMidi(nullptr, part[next].bytes, part[next].size, nullptr);
                ++next;
            }
            int until = start + BUFFER;
            if (next < part.size() && part[next].frame < until) until = part[next].frame;
            fillStream(nullptr, program.data() + 4 * done, (until - done) * 4, nullptr);
            done = until;
        }
    }
    printMidiNotices();

    Instrument own;
    own.osc1().wave = NOISE;
    own.lfo1().freq = 5.0f;
    std::vector<std::int16_t> samples(std::size_t(FRAMES) * 2);
    own.render(part.data(), int(part.size()), samples.data(), FRAMES);
    std::vector<unsigned char> bytes(program.size());
    std::memcpy(bytes.data(), samples.data(), bytes.size()); // little-endian, as the stream
    EXPECT_EQ(program, bytes);
}

} // namespace
