// The offline render's speed, in seconds of sound per second, beside the instrument's own
// rate for the same notes with nothing written: a short part (10 s) and a long one (10
// minutes) of notes, each rendered as `keysynth render` does, its WAV data written to
// /dev/null. The best of three runs of each, so that the machine's noise falls out.
//
//   render_bench
#include "app/render.hpp"
#include "engine/mix_rate.hpp"

#include <algorithm>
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

void moving(Instrument& instrument) {
    instrument.lfo1().freq = 5.0f; // the modulators moving: every sine taken
    instrument.lfo2().freq = 3.0f;
    instrument.lfo3().freq = 0.5f;
}

// The part rendered `times` times over, each from a fresh instrument: as much sound for a
// short part as for a long one.
double renderSpeed(const std::vector<FileMessage>& messages, int times, std::FILE* sink) {
    double best = 0.0;
    for (int run = 0; run < 3; ++run) {
        std::int64_t frames = 0;
        const auto start = Clock::now();
        for (int i = 0; i < times; ++i) {
            Instrument instrument;
            moving(instrument);
            frames += renderMessages(
                instrument, messages, 0.0, [sink](const std::int16_t* samples, int count) {
                    return std::fwrite(samples, 4, std::size_t(count), sink) == std::size_t(count);
                });
        }
        best = std::max(best, double(frames) / MIX_RATE / secondsSince(start));
    }
    return best;
}

// The instrument alone on the same notes, in the same blocks, nothing written.
double engineSpeed(const std::vector<FileMessage>& messages) {
    constexpr int BLOCK = 4096;
    std::vector<TimedMidi> events;
    std::vector<std::int16_t> block(2 * BLOCK);
    double best = 0.0;
    for (int run = 0; run < 3; ++run) {
        Instrument instrument;
        moving(instrument);
        const std::int64_t end = messages.back().frame + 1;
        std::size_t next = 0;
        const auto start = Clock::now();
        for (std::int64_t at = 0; at < end; at += BLOCK) {
            events.clear();
            for (; next < messages.size() && messages[next].frame < at + BLOCK; ++next) {
                const FileMessage& m = messages[next];
                events.push_back({int(m.frame - at), m.size, {m.bytes[0], m.bytes[1], m.bytes[2]}});
            }
            instrument.render(events.data(), int(events.size()), block.data(), BLOCK);
        }
        best = std::max(best, double(end) / MIX_RATE / secondsSince(start));
    }
    return best;
}

} // namespace

int main() {
    std::FILE* sink = std::fopen("/dev/null", "wb");
    if (sink == nullptr) return 1;
    const std::vector<FileMessage> shortPart = part(10), longPart = part(600);
    const double engine = engineSpeed(longPart);
    const double shortSpeed = renderSpeed(shortPart, 60, sink);
    const double longSpeed = renderSpeed(longPart, 1, sink);
    std::fclose(sink);
    std::printf("engine alone, the same notes: %.1f s of sound a second (%.0f frames a second)\n",
                engine, engine * MIX_RATE);
    std::printf(
        "render, 10 s of notes (60 times): %.1f s of sound a second (%.2f of the engine's)\n",
        shortSpeed, shortSpeed / engine);
    std::printf("render, 10 minutes of notes: %.1f s of sound a second (%.2f of the engine's, "
                "%.2f of the short part's)\n",
                longSpeed, longSpeed / engine, longSpeed / shortSpeed);
    return 0;
}
