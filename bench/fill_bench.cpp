// Cost of fillStream, window clear included, with the window's 640 x 800 surface: for
// the block that the sound library really asks of it per call (its period, asked of the
// library itself), and for a whole STREAM_BYTES buffer (8192 frames, one clear). Each
// prints the real-time factor: seconds of sound made per second of wall-clock time.
#include "audio/fill_stream.hpp"
#include "audio/globals.hpp"
#include "audio/sound_setup.hpp"
#include "engine/mix_rate.hpp"
#include "platform/sound/fsound.h"

#include <SDL.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

constexpr int BUFFER_FRAMES = STREAM_BYTES / 4; // 8192, about 186 ms

std::atomic<int> askedFrames{0};

// The frames of the library's first call to the stream's callback on its NoSound output:
// the block it asks for on every call. 0 when the library does not start.
int libraryBlockFrames() {
    FSOUND_SetOutput(FSOUND_OUTPUT_NOSOUND);
    FSOUND_SetDriver(0);
    if (!FSOUND_Init(MIX_RATE, 32, 0)) return 0;
    const auto noteBlock = [](FSOUND_STREAM*, void*, int length, void*) -> signed char {
        if (askedFrames == 0) askedFrames = length / 4;
        return 1;
    };
    FSOUND_STREAM* stream =
        FSOUND_Stream_Create(noteBlock, STREAM_BYTES, STREAM_MODE, MIX_RATE, nullptr);
    if (stream != nullptr && FSOUND_Stream_Play(0, stream) != -1) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (askedFrames == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        FSOUND_Stream_Close(stream);
    }
    FSOUND_Close();
    return askedFrames;
}

// Calls fillStream for `frames` frames per call, as the library does, each call with
// its own window clear; a note in its decay keeps every tick at full work.
void fillStreamCalls(benchmark::State& state) {
    static Synth synth; // prints the patch listing once
    static Vca vca;
    const int frames = int(state.range(0));
    SDL_Surface* screen =
        SDL_CreateRGBSurface(SDL_SWSURFACE, 640, 800, 32, 0x00FF0000, 0x0000FF00, 0x000000FF, 0);
    static Instrument idle; // no window key or MIDI comes here
    gInstrument = &idle;
    gSynth = &synth;
    gVca = &vca;
    gScreen = screen;
    vca.decay = 1e7f; // a decay that outlasts the run
    if (vca.active == 0) vca.trig();
    std::vector<unsigned char> buffer(std::size_t(frames) * 4);
    for (auto _ : state) {
        fillStream(nullptr, buffer.data(), frames * 4, nullptr);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    const double seconds = double(frames) / MIX_RATE; // of sound per call
    state.counters["realtime_factor"] =
        benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["sound_ms"] = seconds * 1000.0;
    gScreen = nullptr;
    SDL_FreeSurface(screen);
}

} // namespace

int main(int argc, char** argv) {
    const int blockFrames = libraryBlockFrames();
    if (blockFrames == 0) {
        std::fprintf(stderr, "fill_bench: the sound library asked for no block on NoSound\n");
        return 1;
    }
    std::printf("the sound library asks for %d frames per call\n", blockFrames);
    benchmark::RegisterBenchmark("fillStream/library_block", fillStreamCalls)
        ->Arg(blockFrames)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("fillStream/stream_buffer", fillStreamCalls)
        ->Arg(BUFFER_FRAMES)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
