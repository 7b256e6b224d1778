// The offline render's speed, in seconds of sound per second, beside the instrument's own
// rate with no MIDI and nothing written: a short part (10 s) and a long one (10 minutes)
// of notes, each rendered as `keysynth render` does, its WAV data written to /dev/null.
//
//   render_bench
#include "app/render.hpp"
#include "engine/mix_rate.hpp"

#include <chrono>
#include <cstdio>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A note every quarter second, half a second long, bends and a knob between: `seconds` of them.
std::vector<FileMessage> part(int seconds) {
    std::vector<FileMessage> messages;
    for (std::int64_t frame = 0; frame < std::int64_t(seconds) * MIX_RATE; frame += MIX_RATE / 4) {
        const auto key = std::uint8_t(57 + frame / (MIX_RATE / 4) % 24);
        messages.push_back({frame, 3, {0x90, key, 100}});
        messages.push_back({frame + 100, 3, {0xE0, 0, std::uint8_t(64 + frame % 7)}});
        messages.push_back({frame + 200, 3, {0xB0, 77, std::uint8_t(frame % 128)}});
        messages.push_back({frame + MIX_RATE / 8, 3, {0x80, key, 0}});
    }
    return messages;
}

double renderSpeed(const std::vector<FileMessage>& messages, std::FILE* sink) {
    Instrument instrument;
    instrument.lfo1().freq = 5.0f; // the modulators moving: every sine taken
    instrument.lfo2().freq = 3.0f;
    instrument.lfo3().freq = 0.5f;
    const auto start = Clock::now();
    const std::int64_t frames = renderMessages(instrument, messages, 0.0,
                                               [sink](const std::int16_t* samples, int count) {
                                                   return std::fwrite(samples, 4, std::size_t(count),
                                                                      sink) == std::size_t(count);
                                               });
    return double(frames) / MIX_RATE / secondsSince(start);
}

} // namespace

int main() {
    std::FILE* sink = std::fopen("/dev/null", "wb");
    if (sink == nullptr) return 1;
    Instrument instrument; // the engine alone: one long note, no MIDI, nothing written
    instrument.lfo1().freq = 5.0f;
    instrument.lfo2().freq = 3.0f;
    instrument.lfo3().freq = 0.5f;
    instrument.vca.decay = 1e9f;
    const TimedMidi note{0, 3, {0x90, 69, 100}};
    std::vector<std::int16_t> block(2 * 4096);
    instrument.render(&note, 1, block.data(), 4096);
    const auto start = Clock::now();
    const int blocks = 2000; // 186 s of sound
    for (int i = 0; i < blocks; ++i)
        instrument.render(nullptr, 0, block.data(), 4096);
    const double engine = double(blocks) * 4096 / MIX_RATE / secondsSince(start);
    const double shortPart = renderSpeed(part(10), sink);
    const double longPart = renderSpeed(part(600), sink);
    std::fclose(sink);
    std::printf("engine alone: %.1f s of sound a second (%.0f frames a second)\n", engine,
                engine * MIX_RATE);
    std::printf("render, 10 s of notes: %.1f s of sound a second (%.2f of the engine's)\n",
                shortPart, shortPart / engine);
    std::printf("render, 10 minutes of notes: %.1f s of sound a second (%.2f of the engine's, "
                "%.2f of the short part's)\n",
                longPart, longPart / engine, longPart / shortPart);
    return 0;
}
