// CPU of JACK's real-time thread per MIDI message: the sound library on its JACK driver
// with the program's own callbacks (fillStream, the window's 640 x 800 surface cleared on
// every cycle, and playMidi), while a keyboard client of this process, whose MIDI output
// is a physical port that keysynth connects by itself, sends 32 pitch bends a cycle at
// frames spread over the cycle; against the same stream with no MIDI, in alternating
// phases. The CPU time is that of the thread that renders, read from its own CPU-time
// clock at the first render of each cycle, so that a cycle's time holds libjack's share
// and the library's split renders as well as the callbacks; the median cycle of each kind
// stands for it, which a cycle slowed by other work on the machine does not move. Run
// inside a JACK test bed at 64-frame periods:
//
//   JACK_NULL_SINK_PERIOD=64 tests/support/jack-null-sink.sh -- build/bench/midi_bench [SECONDS]
//
// Each phase lasts SECONDS (default 2), four of each kind. Prints the CPU a cycle each
// way (median and mean), the cost per message from each, the xruns the server reported,
// the glitches the library counted and the MIDI messages it lost (SoundStats.midiLost).

#include "audio/fill_stream.hpp"
#include "audio/globals.hpp"
#include "audio/midi_in.hpp"
#include "audio/sound_setup.hpp"
#include "engine/mix_rate.hpp"
#include "platform/sound/fsound.h"
#include "platform/sound/sound_stats.h"
#include "tests/platform/driver_named.hpp"

#include <SDL.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

constexpr int BENDS_PER_CYCLE = 32;
constexpr int PHASES = 4; // of each kind, alternating
constexpr double GOAL_US = 1.0;
constexpr int MOST_CYCLES = 1 << 17;

std::int64_t threadCpuNs() {
    timespec spent{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &spent);
    return std::int64_t(spent.tv_sec) * 1'000'000'000 + spent.tv_nsec;
}

// The phase under way: 0 between phases, 2k + 1 the k-th without MIDI, 2k + 2 the k-th
// with. Set by the main thread.
std::atomic<int> phase{0};
// The rendering thread's CPU time of each cycle, with its phase; room made beforehand.
std::vector<std::int64_t> cycleNs(MOST_CYCLES);
std::vector<int> cyclePhase(MOST_CYCLES);
std::atomic<int> cyclesTimed{0};
std::int64_t cycleStartNs = 0; // rendering thread only

// The program's callback; the first render of a cycle ends the last cycle's time.
signed char fillStreamTimed(FSOUND_STREAM* stream, void* buffer, int length, void* userData) {
    if (FSOUND_Stream_GetBufferOffset(stream) == 0) {
        const std::int64_t now = threadCpuNs();
        const int timed = cyclesTimed.load(std::memory_order_relaxed);
        if (cycleStartNs != 0 && timed < MOST_CYCLES) {
            cycleNs[size_t(timed)] = now - cycleStartNs;
            cyclePhase[size_t(timed)] = phase.load(std::memory_order_relaxed);
            cyclesTimed.store(timed + 1, std::memory_order_release);
        }
        cycleStartNs = now;
    }
    return fillStream(stream, buffer, length, userData);
}

// The keyboard: a JACK client with a physical MIDI output, sending while `sending`.
class Keyboard {
  public:
    Keyboard() {
        client_ = jack_client_open("bench_keyboard", JackNoStartServer, nullptr);
        if (client_ == nullptr) return;
        port_ = jack_port_register(client_, "out", JACK_DEFAULT_MIDI_TYPE,
                                   JackPortIsOutput | JackPortIsPhysical, 0);
        jack_set_process_callback(client_, process, this);
        jack_set_xrun_callback(
            client_,
            [](void* self) {
                static_cast<Keyboard*>(self)->xruns.fetch_add(1, std::memory_order_relaxed);
                return 0;
            },
            this);
        if (port_ == nullptr || jack_activate(client_) != 0) {
            jack_client_close(client_);
            client_ = nullptr;
        }
    }
    ~Keyboard() {
        if (client_ != nullptr) jack_client_close(client_);
    }
    Keyboard(const Keyboard&) = delete;
    Keyboard& operator=(const Keyboard&) = delete;

    bool opened() const { return client_ != nullptr; }
    bool connected() const { return jack_port_connected(port_) > 0; }
    int period() const { return int(jack_get_buffer_size(client_)); }
    int rate() const { return int(jack_get_sample_rate(client_)); }

    std::atomic<bool> sending{false};
    std::atomic<long> sent{0};
    std::atomic<int> xruns{0};

  private:
    // The wheel swept over its whole throw, a message at every other frame or so.
    static int process(jack_nframes_t frames, void* self) {
        auto* keyboard = static_cast<Keyboard*>(self);
        void* buffer = jack_port_get_buffer(keyboard->port_, frames);
        jack_midi_clear_buffer(buffer);
        if (!keyboard->sending.load(std::memory_order_relaxed)) return 0;
        long sent = keyboard->sent.load(std::memory_order_relaxed);
        for (int k = 0; k < BENDS_PER_CYCLE; ++k, ++sent) {
            const int bend = int(sent * 61 % 16384);
            const unsigned char message[3] = {0xE0, static_cast<unsigned char>(bend & 0x7F),
                                              static_cast<unsigned char>(bend >> 7)};
            const auto frame = jack_nframes_t(std::int64_t(frames) * k / BENDS_PER_CYCLE);
            if (jack_midi_event_write(buffer, frame, message, 3) != 0) break;
        }
        keyboard->sent.store(sent, std::memory_order_relaxed);
        return 0;
    }

    jack_client_t* client_ = nullptr;
    jack_port_t* port_ = nullptr;
};

// What one kind of phase added up to, besides its cycles' times.
struct Tally {
    long messages = 0;
    int xruns = 0;
    int glitches = 0;
    int midiLost = 0;
};

// Runs phase `number` for `seconds`, the keyboard sending or not, into `tally`.
void runPhase(Keyboard& keyboard, int number, double seconds, Tally& tally) {
    keyboard.sending = number % 2 == 0;
    std::this_thread::sleep_for(
        std::chrono::milliseconds(100)); // the last cycles of the other kind
    const SoundStats before = FSOUND_GetStats();
    const long sent = keyboard.sent;
    const int xruns = keyboard.xruns;
    phase = number;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    phase = 0;
    const SoundStats after = FSOUND_GetStats();
    tally.messages += keyboard.sent - sent;
    tally.xruns += keyboard.xruns - xruns;
    tally.glitches += after.glitches - before.glitches;
    tally.midiLost += after.midiLost - before.midiLost;
}

// The times (µs) of the cycles timed in the phases that `wanted` accepts.
template <typename Wanted> std::vector<double> cyclesOf(Wanted wanted) {
    std::vector<double> us;
    const int timed = cyclesTimed.load(std::memory_order_acquire);
    for (int i = 0; i < timed; ++i)
        if (cyclePhase[size_t(i)] != 0 && wanted(cyclePhase[size_t(i)]))
            us.push_back(double(cycleNs[size_t(i)]) / 1e3);
    return us;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::nth_element(values.begin(), values.begin() + long(values.size() / 2), values.end());
    return values[values.size() / 2];
}

double mean(const std::vector<double>& values) {
    double sum = 0;
    for (const double value : values)
        sum += value;
    return values.empty() ? 0 : sum / double(values.size());
}

int fail(const char* why) {
    std::fprintf(stderr, "midi_bench: %s\n", why);
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    if (!(seconds > 0)) return fail("usage: midi_bench [SECONDS]");

    gInstrument = new Instrument; // never freed, as in the program

    gSynth = &gInstrument->synth;
    pointAtFirstVoice();
    gVca = &gInstrument->vca;
    gVca->decay = 1e6f; // a note sounding throughout
    gVca->trig();
    gScreen =
        SDL_CreateRGBSurface(SDL_SWSURFACE, 640, 800, 32, 0x00FF0000, 0x0000FF00, 0x000000FF, 0);
    if (gScreen == nullptr) return fail("no surface");

    Keyboard keyboard;
    if (!keyboard.opened())
        return fail("no JACK server: run inside tests/support/jack-null-sink.sh");
    if (!FSOUND_SetDriver(driverNamed("JACK")) || !FSOUND_Init(MIX_RATE, 32, 0))
        return fail("the JACK driver does not start");
    FSOUND_STREAM* stream =
        FSOUND_Stream_Create(fillStreamTimed, STREAM_BYTES, STREAM_MODE, MIX_RATE, gOsc1);
    if (stream == nullptr || !FSOUND_Stream_SetMidiCallback(stream, playMidi, nullptr) ||
        FSOUND_Stream_Play(0, stream) == -1)
        return fail("the stream does not play");

    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((!keyboard.connected() || cyclesTimed == 0) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!keyboard.connected()) return fail("keysynth did not connect the keyboard");
    if (cyclesTimed == 0) return fail("nothing rendered");
    std::this_thread::sleep_for(std::chrono::seconds(1)); // warm-up

    Tally without, with;
    for (int number = 1; number <= 2 * PHASES; ++number)
        runPhase(keyboard, number, seconds, number % 2 == 0 ? with : without);
    keyboard.sending = false;
    FSOUND_Stream_Close(stream);
    FSOUND_Close();

    const std::vector<double> cyclesWithout = cyclesOf([](int p) { return p % 2 == 1; });
    const std::vector<double> cyclesWith = cyclesOf([](int p) { return p % 2 == 0; });
    if (cyclesWithout.empty() || cyclesWith.empty() || with.messages == 0)
        return fail("no cycle timed");
    const double perCycle = double(with.messages) / double(cyclesWith.size());
    std::printf("midi_bench: JACK at %d frames, %d Hz; %d phases of %.1f s each way\n",
                keyboard.period(), keyboard.rate(), PHASES, seconds);
    std::printf("without MIDI: CPU a cycle median %.2f us, mean %.2f us, over %zu cycles; "
                "xruns %d, glitches %d\n",
                median(cyclesWithout), mean(cyclesWithout), cyclesWithout.size(), without.xruns,
                without.glitches);
    std::printf("with MIDI, %.1f pitch bends a cycle: CPU a cycle median %.2f us, mean %.2f us, "
                "over %zu cycles; xruns %d, glitches %d, MIDI lost %d\n",
                perCycle, median(cyclesWith), mean(cyclesWith), cyclesWith.size(), with.xruns,
                with.glitches, with.midiLost);
    std::printf("each pair of phases, from the medians:");
    for (int pair = 0; pair < PHASES; ++pair) {
        const double off = median(cyclesOf([pair](int p) { return p == 2 * pair + 1; }));
        const double on = median(cyclesOf([pair](int p) { return p == 2 * pair + 2; }));
        std::printf(" %.3f", (on - off) / perCycle);
    }
    std::printf(" us a message\n");
    std::printf("per MIDI message: %.3f us from the medians, %.3f us from the means (goal %.1f "
                "us or less); xruns %d; MIDI lost %d\n",
                (median(cyclesWith) - median(cyclesWithout)) / perCycle,
                (mean(cyclesWith) - mean(cyclesWithout)) / perCycle, GOAL_US,
                without.xruns + with.xruns, without.midiLost + with.midiLost);
    return 0;
}
