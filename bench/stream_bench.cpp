// The stream on the real path into a private sound server (SERVER: pulse or pipewire,
// default pulse) through DRIVER ("default": the server natively; "pulse": ALSA's PCM to
// it), for SECONDS (default 60) while busy threads keep the other cores loaded. Prints
// the glitches the library counts after the first 5 s, the queue it settled at, and the
// key-to-sound latency: from a key event (a flag the main thread sets) until the first
// frame computed after it has been written, plus what the server reports still lies
// between that frame and the speaker (its own latency included). A real-time watch
// thread also counts the stalls of the whole machine (a virtual machine's host taking
// every core away at once) and the glitches that came right after one;
// STREAM_BENCH_EVENTS=1 lists both as they came. STREAM_BENCH_FREEZE_AT=S freezes the
// machine once for 150 ms S seconds in (tests/support/freeze-machine.py);
// STREAM_BENCH_TRACE=FILE writes the stream's figures at every key and the machine's
// stalls to FILE, for bench/plot_queue.py.
//
//   stream_bench [SECONDS [SERVER [DRIVER]]]
//
// Run directly, it starts again under tests/support/SERVER-null-sink.sh, found above
// the executable.

#include "audio/sound_setup.hpp"
#include "platform/sound/fsound.h"
#include "platform/sound/sound_stats.h"
#include "tests/platform/driver_named.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int RATE = 44100;
constexpr int SETTLE_SECONDS = 5; // glitches before this are the queue finding its length
constexpr char INNER_RUN[] = "KEYSYNTH_STREAM_BENCH_UNDER_SINK";
constexpr int MAX_KEYS = 1 << 16;
constexpr int MAX_EVENTS = 1 << 12;
constexpr int64_t WATCH_NS = 1'000'000;        // the watch thread's sleep
constexpr int64_t STALL_NS = 20'000'000;       // a wake-up this late means the machine stood still
constexpr int64_t AFTER_STALL_NS = 50'000'000; // a glitch this soon after a stall is the machine's

int64_t nowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Shared between the main thread (keys) and the mixer thread (callback).
std::atomic<int64_t> keyPressedNs{0}; // set by the main thread, taken by the callback
std::atomic<int> blockFrames{0};
std::vector<int64_t> keyToWrittenNs(MAX_KEYS); // filled by the callback, read after the run
std::vector<int> delayAtKey(MAX_KEYS);         // frames the server reported ahead, at each key
std::atomic<int> keysMeasured{0};
double phase = 0; // mixer thread only

// What the watch thread saw: when the whole machine stood still (a real-time thread that
// sleeps 1 ms woke STALL_NS or more late) and when the library counted a glitch.
struct Event {
    int64_t atNs;
    int64_t lengthNs; // a stall's length; 0 for a glitch
};
std::vector<Event> events(MAX_EVENTS);
int eventCount = 0; // watch thread only, until it is joined

// Watches the machine at a real-time priority above the sound server's, so that its
// late wake-ups are the machine's (the virtual machine's host taking both cores away),
// not the scheduler's choice.
void watchMachine(const std::atomic<bool>& running) {
    sched_param priority{};
    priority.sched_priority = sched_get_priority_max(SCHED_FIFO) - 1;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority) != 0)
        std::printf("  (the watch thread runs without real-time priority)\n");
    int glitchesSeen = 0;
    while (running.load(std::memory_order_relaxed) && eventCount < MAX_EVENTS) {
        const int64_t before = nowNs();
        std::this_thread::sleep_for(std::chrono::nanoseconds(WATCH_NS));
        const int64_t after = nowNs();
        const int64_t late = after - before - WATCH_NS;
        if (late >= STALL_NS) events[eventCount++] = Event{after, late};
        const int glitches = FSOUND_GetStats().glitches;
        for (; glitchesSeen < glitches && eventCount < MAX_EVENTS; ++glitchesSeen)
            events[eventCount++] = Event{after, 0};
    }
}

// The library waits for room at the device before it asks for a block and writes the
// block as soon as the callback returns, so the callback's end is the block's write.
signed char fill(FSOUND_STREAM*, void* buffer, int length, void*) {
    const int64_t key = keyPressedNs.exchange(0);
    auto* samples = static_cast<int16_t*>(buffer);
    const int frames = length / 4;
    for (int i = 0; i < frames; ++i) {
        const auto s = int16_t(8000 * std::sin(phase));
        phase = std::fmod(phase + 2 * M_PI * 440 / RATE, 2 * M_PI);
        samples[2 * i] = s;
        samples[2 * i + 1] = s;
    }
    blockFrames.store(frames, std::memory_order_relaxed);
    if (key != 0) {
        const int index = keysMeasured.load(std::memory_order_relaxed);
        if (index < MAX_KEYS) {
            keyToWrittenNs[index] = nowNs() - key;
            delayAtKey[index] = FSOUND_GetStats().delayFrames;
        }
        keysMeasured.store(index + 1, std::memory_order_release);
    }
    return 1;
}

std::filesystem::path findSinkScript(const std::string& server) {
    const std::filesystem::path self = std::filesystem::canonical("/proc/self/exe");
    for (auto dir = self.parent_path(); dir != dir.parent_path(); dir = dir.parent_path()) {
        const auto script = dir / ("tests/support/" + server + "-null-sink.sh");
        if (std::filesystem::exists(script)) return script;
    }
    return {};
}

double ms(double frames) {
    return frames * 1000.0 / RATE;
}

double percentile(const std::vector<double>& sorted, double p) {
    return sorted[std::min(sorted.size() - 1, size_t(p * double(sorted.size() - 1) + 0.5))];
}

int run(int seconds, const std::string& server, const std::string& driverName) {
    const int driver = driverNamed(driverName);
    if (!FSOUND_SetOutput(FSOUND_OUTPUT_ALSA) || driver < 0 || !FSOUND_SetDriver(driver) ||
        !FSOUND_Init(RATE, 32, 0)) {
        std::printf("stream_bench: driver %s does not open (error %d)\n", driverName.c_str(),
                    FSOUND_GetError());
        return 1;
    }
    FSOUND_STREAM* stream = FSOUND_Stream_Create(fill, STREAM_BYTES, STREAM_MODE, RATE, nullptr);
    std::atomic<bool> busy{true};
    const int busyThreads = std::max(1, int(std::thread::hardware_concurrency()) - 1);
    std::vector<std::thread> loaders;
    for (int i = 0; i < busyThreads; ++i)
        loaders.emplace_back([&busy] {
            volatile uint64_t spin = 0;
            while (busy.load(std::memory_order_relaxed))
                spin = spin + 1;
        });
    if (stream == nullptr || FSOUND_Stream_Play(0, stream) == -1) {
        std::printf("stream_bench: the stream does not play (error %d)\n", FSOUND_GetError());
        busy = false;
        for (auto& loader : loaders)
            loader.join();
        return 1;
    }
    std::atomic<bool> watching{true};
    std::thread watcher(watchMachine, std::cref(watching));
    std::printf("stream_bench: %d s of the stream through driver \"%s\" into a private %s "
                "server, %d busy thread(s)\n",
                seconds, FSOUND_GetDriverName(driver), server.c_str(), busyThreads);
    std::fflush(stdout);

    // A key every 20 to 80 ms, at no fixed phase of the device's period.
    std::mt19937 random(1);
    std::uniform_int_distribution<int> gapUs(20'000, 80'000);
    const int64_t start = nowNs();
    const int64_t settled = start + int64_t(SETTLE_SECONDS) * 1'000'000'000;
    const int64_t end = nowNs() + int64_t(seconds) * 1'000'000'000;
    int glitchesBefore = -1;
    // The figures over time, and the imposed freeze.
    struct Sample {
        int64_t atNs;
        SoundStats stats;
    };
    std::vector<Sample> trace;
    trace.reserve(size_t(seconds) * 100);
    const char* freezeAt = std::getenv("STREAM_BENCH_FREEZE_AT");
    const int64_t freezeNs =
        freezeAt != nullptr ? start + int64_t(std::atof(freezeAt) * 1e9) : INT64_MAX;
    std::thread freezer;
    while (nowNs() < end) {
        trace.push_back(Sample{nowNs(), FSOUND_GetStats()});
        if (nowNs() >= freezeNs && !freezer.joinable())
            freezer = std::thread([] {
                const std::string command =
                    findSinkScript("pulse").parent_path().string() + "/freeze-machine.py 150";
                if (std::system(command.c_str()) != 0)
                    std::fprintf(stderr, "stream_bench: the freeze failed\n");
            });
        if (glitchesBefore < 0 && nowNs() >= settled) glitchesBefore = FSOUND_GetStats().glitches;
        std::this_thread::sleep_for(std::chrono::microseconds(gapUs(random)));
        int64_t none = 0;
        keyPressedNs.compare_exchange_strong(none, nowNs());
    }
    const SoundStats stats = FSOUND_GetStats();
    const int block = blockFrames;
    watching = false;
    watcher.join();
    if (freezer.joinable()) freezer.join();
    FSOUND_Stream_Close(stream);
    FSOUND_Close();
    busy = false;
    for (auto& loader : loaders)
        loader.join();

    const int keys = std::min(keysMeasured.load(std::memory_order_acquire), MAX_KEYS);
    // What lies ahead of a block just written: what the server reported before it.
    std::vector<double> keyToDevice;
    for (int i = 0; i < keys; ++i)
        keyToDevice.push_back(keyToWrittenNs[i] / 1e6 + ms(delayAtKey[i] + block));
    std::sort(keyToDevice.begin(), keyToDevice.end());
    std::printf("  glitches: %d in all, %d after the first %d s\n", stats.glitches,
                stats.glitches - std::max(glitchesBefore, 0), SETTLE_SECONDS);
    // Stalls of the whole machine, and the glitches after the first seconds that came
    // soon after one.
    int stalls = 0;
    int64_t longestStallNs = 0;
    int64_t lastStallEndNs = -AFTER_STALL_NS;
    int glitchesLater = 0;
    int afterStall = 0;
    for (int i = 0; i < eventCount; ++i) {
        const Event& event = events[i];
        if (event.lengthNs > 0) {
            ++stalls;
            longestStallNs = std::max(longestStallNs, event.lengthNs);
            lastStallEndNs = event.atNs;
        } else if (event.atNs >= settled) {
            ++glitchesLater;
            if (event.atNs - lastStallEndNs <= AFTER_STALL_NS) ++afterStall;
        }
        if (std::getenv("STREAM_BENCH_EVENTS") != nullptr)
            std::printf("    %8.3f s %s %.1f ms\n", double(event.atNs - start) / 1e9,
                        event.lengthNs > 0 ? "stall" : "glitch", double(event.lengthNs) / 1e6);
    }
    if (const char* tracePath = std::getenv("STREAM_BENCH_TRACE")) {
        // Seconds from the start: the queue and its longest in ms, glitches and freezes so
        // far; then the machine's stalls and their lengths in ms.
        if (FILE* out = std::fopen(tracePath, "w")) {
            for (const Sample& sample : trace)
                std::fprintf(out, "figures %.3f %.2f %.2f %d %d\n",
                             double(sample.atNs - start) / 1e9, ms(sample.stats.queueFrames),
                             ms(sample.stats.longestQueueFrames), sample.stats.glitches,
                             sample.stats.freezes);
            for (int i = 0; i < eventCount; ++i)
                if (events[i].lengthNs > 0)
                    std::fprintf(out, "stall %.3f %.1f\n", double(events[i].atNs - start) / 1e9,
                                 double(events[i].lengthNs) / 1e6);
            std::fclose(out);
        }
    }
    std::printf("  machine stalls (a real-time thread woken %lld ms or more late): %d, the "
                "longest %.1f ms\n",
                static_cast<long long>(STALL_NS / 1'000'000), stalls, double(longestStallNs) / 1e6);
    std::printf("  glitches after the first %d s within %lld ms after a machine stall: %d of "
                "%d\n",
                SETTLE_SECONDS, static_cast<long long>(AFTER_STALL_NS / 1'000'000), afterStall,
                glitchesLater);
    std::printf("  queue settled at: %d frames = %.2f ms (period %d frames = %.2f ms)\n",
                stats.queueFrames, ms(stats.queueFrames), stats.periodFrames,
                ms(stats.periodFrames));
    if (keys == 0) {
        std::printf("  key to device: no key measured\n");
        return 1;
    }
    double sum = 0;
    for (double each : keyToDevice)
        sum += each;
    std::printf("  key to sound (%d keys, the server's reported latency included): median "
                "%.2f ms, mean %.2f ms, 99th percentile %.2f ms, max %.2f ms\n",
                keys, percentile(keyToDevice, 0.5), sum / keys, percentile(keyToDevice, 0.99),
                keyToDevice.back());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    const std::string server = argc > 2 ? argv[2] : "pulse";
    const std::string driver = argc > 3 ? argv[3] : "default";
    if (argc > 4 || seconds <= 0 || (server != "pulse" && server != "pipewire")) {
        std::fprintf(stderr, "usage: %s [SECONDS [pulse|pipewire [DRIVER]]]\n", argv[0]);
        return 2;
    }
    if (std::getenv(INNER_RUN) != nullptr) return run(seconds, server, driver);

    const std::filesystem::path script = findSinkScript(server);
    if (script.empty()) {
        std::fprintf(stderr, "stream_bench: tests/support/%s-null-sink.sh not found\n",
                     server.c_str());
        return 1;
    }
    setenv(INNER_RUN, "1", 1);
    const std::string self = std::filesystem::canonical("/proc/self/exe");
    const std::string secondsText = std::to_string(seconds);
    execl(script.c_str(), script.c_str(), "--", self.c_str(), secondsText.c_str(), server.c_str(),
          driver.c_str(), static_cast<char*>(nullptr));
    std::perror("stream_bench: cannot run the sound server's script");
    return 1;
}
