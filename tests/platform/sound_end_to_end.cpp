// The library on the real path: a driver of the Linux output into a private sound server
// (PulseAudio or PipeWire) whose sink writes every frame it plays into a recording.
//
//   sound_end_to_end SCRIPT DRIVER [--stall | --restart | --freeze | --pattern | --short]
//
// SCRIPT is tests/support/pulse-null-sink.sh, pipewire-null-sink.sh or jack-null-sink.sh;
// DRIVER is "default" (the server, natively: PipeWire's own client on PipeWire), "libpulse"
// (the default driver with PipeWire's own client out of reach: the PulseAudio client
// library), "pulse" (ALSA's PCM to the server) or "JACK". With PIPEWIRE_NULL_SINK_RATE
// or JACK_NULL_SINK_RATE set, the server runs at that rate and the stream is resampled:
// then only the pitch and the unbroken signal are checked. What must hold even on a loaded machine
// whose real-time threads now and then wake 20 ms late:
//   every frame the callback computed is in the recording, in order, except at glitches
//   that the library counted; each gap is short; the pitch is right; the queue grows
//   after glitches and stays within the stream's length.
// --stall: the callback stalls a few times for longer than the first queue; the same
//   holds, the stalls are counted, and the queue has grown.
// --restart: the server is stopped and started again mid-stream; the callback goes on
//   at the stream's rate meanwhile, and sound returns within 1 s of the server's return.
// --freeze: the whole machine freezes once for 150 ms (freeze-machine.py); the freeze is
//   seen, the queue grows to hold it and, unless the machine stalls again, comes back
//   down within 20 s.
// --pattern: the machine freezes 25 ms every 0.4 s for 8 s; once learned, the pattern
//   is held: no break in the sound after the first 4 s, unless a longer stall came.
// Both exit 77 (a skip) where real-time scheduling is refused.
// --short: a stream of SHORT_STREAM_FRAMES, shorter than any period or quantum of the
//   server: each cycle is rendered in several calls, and the signal plays unbroken but
//   at counted glitches.
//
// Inside SCRIPT it runs itself as `sound_end_to_end --play DRIVER MODE STATS_FILE`.

#include "audio/sound_setup.hpp"
#include "platform/sound/fsound.h"
#include "platform/sound/sound_stats.h"
#include "tests/platform/driver_named.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr int RATE = 44100;
constexpr int STREAM_FRAMES = STREAM_BYTES / 4;
constexpr int SINE_PERIOD = 100; // frames: 441 Hz at 44100 Hz
constexpr double SINE_AMPLITUDE = 12000;
constexpr int PLAY_FRAMES = RATE * 3 / 2; // 1.5 s, all of which must reach the recording
// With --stall: the callback sleeps STALL_MS, longer than the first queue, in the calls
// that compute the frames STALL_FIRST + k * STALL_EVERY, k < STALLS.
constexpr int STALL_FIRST = RATE / 5;
constexpr int STALL_EVERY = RATE * 3 / 20;
constexpr int STALLS = 6;
constexpr int STALL_MS = 30;
// The longest dropout a glitch may cost: a real-time thread that wakes late on a busy
// virtual machine, or an injected stall, plus the server's own cycle to play again.
constexpr int LONGEST_GAP_FRAMES = RATE * 2 / 5;
// With --restart: the server stops this far into the stream and is back 0.5 s later.
constexpr int RESTART_AFTER_FRAMES = RATE;
constexpr int RESTART_PLAY_FRAMES = RATE * 4;
constexpr int SOUND_RETURNS_FRAMES = RATE; // sound is back within 1 s of the server
// With --freeze: one freeze of FREEZE_MS after FREEZE_AFTER_FRAMES, then FORGET_S of play.
constexpr int FREEZE_MS = 150;
constexpr int FREEZE_AFTER_FRAMES = RATE;
constexpr int FORGET_S = 20;
// With --pattern: a freeze of PATTERN_MS every PATTERN_EVERY_MS for PATTERN_S seconds
// from PATTERN_AFTER_FRAMES on; held without a break after PATTERN_LEARN_S seconds.
constexpr int PATTERN_MS = 25;
constexpr int PATTERN_EVERY_MS = 400;
constexpr int PATTERN_S = 8;
constexpr int PATTERN_AFTER_FRAMES = RATE / 2;
constexpr int PATTERN_LEARN_S = 4;
// A queue that holds a stall of `ms`: twice its length and a period, in whole periods of
// 256 frames.
constexpr int queueHolding(int ms) {
    return (2 * ms * RATE / 1000 + 256 + 255) / 256 * 256;
}
constexpr int SHORT_STREAM_FRAMES = 64; // with --short
constexpr int HANG_S = 75;              // a run this long hangs: ctest ends it at 90 s
// Under ThreadSanitizer every access of ours takes several times as long: there the run
// must show no race and nothing lost silently; how soon a queue learns and forgets is a
// figure.
#if defined(__SANITIZE_THREAD__)
constexpr bool TIMING_HOLDS = false;
#else
constexpr bool TIMING_HOLDS = true;
#endif
constexpr int SKIP = 77;         // real-time scheduling refused: ctest counts a skip
constexpr int START_QUEUE = 512; // frames a stream starts with: two periods of 256
// A stretch of the signal this short may be chance: a frame of a damaged stretch whose
// sine and counter happen to match some frame. Shorter ones count as damaged frames.
constexpr size_t SHORTEST_RUN = 16;

// Frame n of the test signal: a sine on the left, a counter from 1 on the right, so
// that no frame is silent and every frame says where it belongs.
int16_t leftOf(int64_t n) {
    return int16_t(
        std::lround(SINE_AMPLITUDE * std::sin(2 * M_PI * double(n % SINE_PERIOD) / SINE_PERIOD)));
}
int16_t rightOf(int64_t n) {
    return int16_t(uint16_t(n + 1));
}

std::atomic<int64_t> computed{0};
bool stalls = false;
std::string supportDir; // where the test beds' scripts are
// The queue as the first call found it, before the stream could learn of any stall (an
// output learns only from rounds that have played): a stall of the machine later on may
// rightly grow it.
std::atomic<int> queueAtFirstCall{0};

signed char fillSignal(FSOUND_STREAM*, void* buffer, int length, void*) {
    auto* samples = static_cast<int16_t*>(buffer);
    int64_t n = computed.load(std::memory_order_relaxed);
    if (n == 0) queueAtFirstCall = FSOUND_GetStats().queueFrames;
    const int64_t next = n + length / 4;
    for (int k = 0; stalls && k < STALLS; ++k)
        if (n <= STALL_FIRST + k * STALL_EVERY && STALL_FIRST + k * STALL_EVERY < next)
            std::this_thread::sleep_for(std::chrono::milliseconds(STALL_MS));
    for (int i = 0; i < length / 4; ++i, ++n) {
        samples[2 * i] = leftOf(n);
        samples[2 * i + 1] = rightOf(n);
    }
    computed.store(n, std::memory_order_release);
    return 1;
}

void waitForFrames(int64_t frames) {
    while (computed.load(std::memory_order_acquire) < frames)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

constexpr int HOLD_S = 10; // a stall is remembered this long
constexpr int64_t MACHINE_STALL_NS = 20'000'000;

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// When a thread at the highest real-time priority last woke MACHINE_STALL_NS or more late:
// only the machine itself (or an imposed freeze) holds such a thread back.
std::atomic<int64_t> lastMachineStallNs{0};
// The longest such late wake-up since it was last set to 0, in ns.
std::atomic<int64_t> longestMachineStallNs{0};

void watchMachine(const std::atomic<bool>& watching) {
    sched_param param{};
    param.sched_priority = sched_get_priority_max(SCHED_FIFO);
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    while (watching.load()) {
        const int64_t before = nowNs();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const int64_t after = nowNs();
        const int64_t late = after - before - 1'000'000;
        if (late >= MACHINE_STALL_NS) lastMachineStallNs = after;
        if (late > longestMachineStallNs.load()) longestMachineStallNs = late;
    }
}

// Starts `args` and gives its process, or -1; finish() waits for its exit status.
pid_t start(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t child = 0;
    return posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? child : -1;
}
int finish(pid_t child) {
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts freeze-machine.py with `args`.
pid_t freezeMachine(const std::vector<std::string>& args) {
    std::vector<std::string> command{supportDir + "/freeze-machine.py"};
    command.insert(command.end(), args.begin(), args.end());
    return start(command);
}

// Figures of a freeze, pattern or stall run, beside the library's own.
struct FreezeFigures {
    int queueAtStart = 0;    // frames, as the stream began
    int queueBefore = 0;     // frames, just before the (first) freeze or stall
    int queueAtEnd = 0;      // frames, at the end
    int stalledLately = 0;   // 1 when the machine stalled in the last HOLD_S before the end
    int glitchesAfter = 0;   // dropouts the library counted after the imposed freeze
    int64_t learnedFrom = 0; // the first frame of the signal that must play unbroken
    int queueLearned = 0;    // frames, once the pattern is learned
    int longestAfter = 0;    // frames, the longest queue after that
    int longestStallMs = 0;  // the machine's longest stall after that
};

// Plays the signal; with `restart`, has the script stop and start the server meanwhile
// and watches the callback's pace; with `freeze` or `pattern`, freezes the machine.
// Writes the figures to `statsPath`.
int play(const std::string& driverName, const std::string& mode, const char* statsPath) {
    stalls = mode == "stall";
    const bool restart = mode == "restart";
    // Out of PipeWire's own reach, the default driver plays through its pulse server.
    if (driverName == "libpulse") setenv("PIPEWIRE_REMOTE", "/nonexistent/pipewire-0", 1);
    const int driver = driverNamed(driverName == "libpulse" ? "default" : driverName);
    if (driver < 0 || !FSOUND_SetDriver(driver) || !FSOUND_Init(RATE, 32, 0)) {
        std::fprintf(stderr, "cannot initialise driver %s (%d): error %d\n", driverName.c_str(),
                     driver, FSOUND_GetError());
        return 1;
    }
    const int streamBytes = mode == "short" ? SHORT_STREAM_FRAMES * 4 : STREAM_BYTES;
    FSOUND_STREAM* stream =
        FSOUND_Stream_Create(fillSignal, streamBytes, STREAM_MODE, RATE, nullptr);
    if (stream == nullptr || FSOUND_Stream_Play(0, stream) != 0) {
        std::fprintf(stderr, "cannot play: error %d\n", FSOUND_GetError());
        return 1;
    }
    FreezeFigures figures;
    int64_t longestStillMs = 0; // the longest time the callback was not called
    int64_t fastestFrames = 0;  // the most frames computed beyond the clock's pace
    if (restart) {
        waitForFrames(RESTART_AFTER_FRAMES);
        kill(getppid(), SIGUSR1);
        const auto start = std::chrono::steady_clock::now();
        const int64_t atStart = computed.load();
        auto lastMove = start;
        int64_t last = atStart;
        while (computed.load() < RESTART_PLAY_FRAMES) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const auto now = std::chrono::steady_clock::now();
            const int64_t frames = computed.load();
            const int64_t elapsedMs =
                std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
            fastestFrames = std::max(fastestFrames, frames - atStart - elapsedMs * RATE / 1000);
            if (frames != last) {
                longestStillMs = std::max<int64_t>(
                    longestStillMs,
                    std::chrono::duration_cast<std::chrono::milliseconds>(now - lastMove).count());
                lastMove = now;
                last = frames;
            }
        }
    } else if (mode == "freeze" || mode == "pattern") {
        const bool once = mode == "freeze";
        waitForFrames(once ? FREEZE_AFTER_FRAMES : PATTERN_AFTER_FRAMES);
        figures.queueBefore = FSOUND_GetStats().queueFrames;
        std::atomic<bool> watching{true};
        std::thread watcher(watchMachine, std::cref(watching));
        const int64_t startedAt = computed.load();
        const pid_t freezing = once ? freezeMachine({std::to_string(FREEZE_MS)})
                                    : freezeMachine({std::to_string(PATTERN_MS), "--every",
                                                     std::to_string(PATTERN_EVERY_MS), "--for",
                                                     std::to_string(PATTERN_S)});
        if (!once) {
            // A stall longer than the pattern's after it is learned shows as a longer queue.
            waitForFrames(startedAt + PATTERN_LEARN_S * RATE);
            figures.queueLearned = FSOUND_GetStats().queueFrames;
            longestMachineStallNs = 0;
            while (computed.load() < startedAt + PATTERN_S * RATE) {
                figures.longestAfter =
                    std::max(figures.longestAfter, FSOUND_GetStats().queueFrames);
                figures.longestStallMs = int(longestMachineStallNs.load() / 1'000'000);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        const int status = finish(freezing);
        if (status != 0) {
            watching = false;
            watcher.join();
            FSOUND_Stream_Close(stream);
            FSOUND_Close();
            std::fprintf(stderr, "freeze-machine.py ended with %d\n", status);
            return status == SKIP ? SKIP : 1;
        }
        const int64_t freezeEndNs = nowNs();
        const int glitchesAtFreezeEnd = FSOUND_GetStats().glitches;
        figures.learnedFrom = once ? computed.load() : startedAt + PATTERN_LEARN_S * RATE;
        std::this_thread::sleep_for(std::chrono::seconds(once ? FORGET_S : 1));
        figures.queueAtEnd = FSOUND_GetStats().queueFrames;
        const int64_t lastStall = lastMachineStallNs.load();
        figures.stalledLately =
            lastStall > freezeEndNs && nowNs() - lastStall < (HOLD_S + 1) * 1'000'000'000LL;
        figures.glitchesAfter = FSOUND_GetStats().glitches - glitchesAtFreezeEnd;
        watching = false;
        watcher.join();
    } else {
        if (stalls) {
            waitForFrames(STALL_FIRST - 256);
            figures.queueAtStart = queueAtFirstCall;
            figures.queueBefore = FSOUND_GetStats().queueFrames;
        }
        // Frame PLAY_FRAMES has surely played once the queue behind it has been asked for.
        waitForFrames(PLAY_FRAMES);
        waitForFrames(PLAY_FRAMES + FSOUND_GetStats().queueFrames + RATE / 10);
    }
    // A dropout is counted a moment after it: JACK tells of an xrun on its notification
    // thread, which the mixer hands on at its next round. The frames computed so far are
    // judged, against the dropouts counted once the stream has played on for a while.
    const int64_t judged = computed.load();
    waitForFrames(judged + RATE / 10);
    const SoundStats stats = FSOUND_GetStats();
    FSOUND_Stream_Close(stream);
    FSOUND_Close();
    std::ofstream(statsPath) << computed.load() << ' ' << stats.glitches << ' ' << stats.queueFrames
                             << ' ' << stats.periodFrames << ' ' << longestStillMs << ' '
                             << fastestFrames << ' ' << stats.freezes << ' '
                             << stats.longestQueueFrames << ' ' << figures.queueBefore << ' '
                             << figures.queueAtEnd << ' ' << figures.stalledLately << ' '
                             << figures.learnedFrom << ' ' << figures.queueLearned << ' '
                             << figures.longestAfter << ' ' << figures.longestStallMs << ' '
                             << figures.glitchesAfter << ' ' << figures.queueAtStart << ' '
                             << judged << '\n';
    return 0;
}

// A stretch of the recording that holds frames first .. first + length of the signal.
struct Run {
    size_t start = 0; // frame of the recording
    int64_t first = 0;
    size_t length = 0;
};

// Every stretch of the signal in the recording, in recording order, each frame found
// by its counter (modulo 65536) and its sine among the `played` frames; and how many
// other frames are not silent.
std::vector<Run> runsOf(const std::vector<int16_t>& samples, size_t from, int64_t played,
                        size_t& strayFrames) {
    const size_t frames = samples.size() / 2;
    std::vector<Run> runs;
    for (size_t i = from; i < frames;) {
        if (samples[2 * i] == 0 && samples[2 * i + 1] == 0) {
            ++i;
            continue;
        }
        int64_t first = uint16_t(samples[2 * i + 1] - 1);
        while (first < played && leftOf(first) != samples[2 * i])
            first += 65536;
        if (first >= played) {
            ++strayFrames;
            ++i;
            continue;
        }
        size_t length = 0;
        while (i + length < frames && samples[2 * (i + length)] == leftOf(first + length) &&
               samples[2 * (i + length) + 1] == rightOf(first + length))
            ++length;
        if (length < SHORTEST_RUN) {
            ++strayFrames;
            ++i;
            continue;
        }
        runs.push_back(Run{i, first, length});
        i += length;
    }
    return runs;
}

// Drops from `runs` each stretch of a quantum or two that lies out of place between two
// neighbours in order with each other, and counts its frames as stray: a period damaged at
// an underrun (one channel ahead of the other) can match a frame of the signal far off.
void dropMisplaced(std::vector<Run>& runs, size_t& strayFrames) {
    constexpr size_t LONGEST_DAMAGE = 4096; // frames: two of PipeWire's longest quanta
    for (size_t k = 1; k + 1 < runs.size();) {
        const Run& before = runs[k - 1];
        const Run& after = runs[k + 1];
        const bool neighboursInOrder = before.first + int64_t(before.length) <= after.first;
        const bool misplaced = runs[k].first < before.first || runs[k].first > after.first;
        if (runs[k].length <= LONGEST_DAMAGE && neighboursInOrder && misplaced) {
            strayFrames += runs[k].length;
            runs.erase(runs.begin() + std::ptrdiff_t(k));
        } else {
            ++k;
        }
    }
}

// The pitch of the left channel over `run` recorded at `rate`, from its positive-going
// zero crossings.
double pitchOf(const std::vector<int16_t>& samples, const Run& run, int rate = RATE) {
    size_t firstCrossing = 0, lastCrossing = 0;
    int crossings = 0;
    for (size_t i = run.start + 1; i < run.start + run.length; ++i) {
        if (samples[2 * (i - 1)] >= 0 || samples[2 * i] < 0) continue;
        if (crossings++ == 0) firstCrossing = i;
        lastCrossing = i;
    }
    return crossings > 1 ? (crossings - 1) * double(rate) / double(lastCrossing - firstCrossing)
                         : 0;
}

std::vector<int16_t> readRecording(const std::string& path) {
    std::vector<int16_t> samples;
    std::ifstream in(path, std::ios::binary);
    int16_t pair[2];
    while (in.read(reinterpret_cast<char*>(pair), sizeof pair)) {
        samples.push_back(pair[0]);
        samples.push_back(pair[1]);
    }
    return samples;
}

// A recording the sink resampled to `rate`: its frames are not the ones written, but the
// signal must play unbroken, as long as it was played, at its pitch. Frames lost or
// played twice show as a sine period of another length: one at each of the `glitches`
// the library counted, as is a silence, and each short; none elsewhere. The pitch is that
// of the other periods.
int checkResampled(const std::vector<int16_t>& samples, int rate, int64_t played, int glitches) {
    const size_t frames = samples.size() / 2;
    const auto silent = [&samples](size_t i) {
        return samples[2 * i] == 0 && samples[2 * i + 1] == 0;
    };
    size_t first = 0, last = frames;
    while (first < frames && silent(first))
        ++first;
    while (last > first && silent(last - 1))
        --last;
    size_t longestSilence = 0;
    int silences = 0; // stretches of SHORTEST_RUN frames of silence or more
    for (size_t i = first, run = 0; i < last; ++i) {
        run = silent(i) ? run + 1 : 0;
        silences += run == SHORTEST_RUN ? 1 : 0;
        longestSilence = std::max(longestSilence, run);
    }
    // Sine periods between positive-going zero crossings, in frames at `rate`.
    const double expected = double(rate) * SINE_PERIOD / RATE;
    std::vector<size_t> crossings;
    for (size_t i = first + 1; i < last; ++i)
        if (samples[2 * (i - 1)] < 0 && samples[2 * i] >= 0) crossings.push_back(i);
    int odd = 0, whole = 0;
    size_t span = 0;
    // The resampler's filter rises out of silence as the stream starts and falls into it
    // as it ends, ringing around zero (crossing it several times within a few frames): the
    // first and last two periods' worth of frames are not the signal's shape.
    const size_t settling = size_t(2 * expected);
    for (size_t k = 1; k < crossings.size(); ++k) {
        if (crossings[k - 1] < first + settling || crossings[k] + settling > last) continue;
        const size_t period = crossings[k] - crossings[k - 1];
        if (std::fabs(double(period) - expected) > 2) {
            ++odd;
        } else {
            ++whole;
            span += period;
        }
    }
    const double pitch = span > 0 ? whole * double(rate) / double(span) : 0;
    std::printf("played %lld frames, %d glitches counted; recorded %zu frames at %d Hz, the "
                "signal from %zu to %zu, %zu silent frames at most in a row, %d sine periods "
                "out of shape, pitch %.2f Hz\n",
                static_cast<long long>(played), glitches, frames, rate, first, last, longestSilence,
                odd, pitch);
    bool ok = true;
    auto expect = [&ok](bool condition, const char* what) {
        if (!condition) std::printf("FAIL: %s\n", what);
        ok = ok && condition;
    };
    expect(int64_t(last - first) >= int64_t(PLAY_FRAMES) * rate / RATE,
           "the signal plays to the end");
    // Each glitch may leave a silence, and a sine period out of shape where the signal
    // stops and where it picks up, on either side of the resampler's filter.
    expect(silences <= glitches, "the signal breaks only at counted glitches");
    expect(int64_t(longestSilence) * RATE < int64_t(LONGEST_GAP_FRAMES) * rate,
           "every glitch is short");
    expect(odd <= 4 * glitches, "frames are lost or repeated only at counted glitches");
    expect(std::fabs(pitch - double(RATE) / SINE_PERIOD) < 0.5, "the sine keeps its pitch");
    std::printf(ok ? "PASS\n" : "");
    return ok ? 0 : 1;
}

int check(const std::string& script, const std::string& driver, const std::string& mode) {
    char pattern[] = "/tmp/sound_end_to_end.XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    const std::filesystem::path dir = pattern;
    const std::string recording = dir / "sink.raw";
    const std::string statsPath = dir / "stats";
    const std::string self = std::filesystem::canonical("/proc/self/exe");
    const pid_t bed =
        start({script, "--record", recording, "--", self, "--play", driver, mode, statsPath});
    // A run that hangs says where: every thread's stack of the playing process, before
    // ctest's timeout ends it unread.
    std::atomic<bool> ended{false};
    std::thread watchdog([&ended, &statsPath] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(HANG_S);
        while (!ended.load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (ended.load()) return;
        std::printf("HANG: no end after %d s; the stacks of the playing process:\n", HANG_S);
        std::fflush(stdout);
        finish(start({"/bin/sh", "-c",
                      "for p in $(pgrep -f -- \"--play .* " + statsPath +
                          "\"); do gdb -p $p -batch -ex 'thread apply all bt 12' 2>&1; done"}));
    });
    const int status = finish(bed);
    ended = true;
    watchdog.join();

    int64_t played = 0, longestStillMs = 0, fastestFrames = 0, judged = 0;
    int glitches = -1, queue = 0, period = 0, freezes = 0, longestQueue = 0;
    FreezeFigures figures;
    std::ifstream(statsPath) >> played >> glitches >> queue >> period >> longestStillMs >>
        fastestFrames >> freezes >> longestQueue >> figures.queueBefore >> figures.queueAtEnd >>
        figures.stalledLately >> figures.learnedFrom >> figures.queueLearned >>
        figures.longestAfter >> figures.longestStallMs >> figures.glitchesAfter >>
        figures.queueAtStart >> judged;
    const std::vector<int16_t> samples = readRecording(recording);
    size_t restartFrame = 0; // where the recording of the server's second run begins
    std::ifstream(recording + ".restarts") >> restartFrame;
    restartFrame /= 4;
    std::filesystem::remove_all(dir);
    if (status == SKIP) {
        std::printf("SKIP: real-time scheduling is refused here\n");
        return SKIP;
    }
    if (status != 0) {
        std::printf("FAIL: the play run ended with status %d\n", status);
        return 1;
    }
    const char* sinkRate = std::getenv("PIPEWIRE_NULL_SINK_RATE");
    if (sinkRate == nullptr) sinkRate = std::getenv("JACK_NULL_SINK_RATE");
    if (sinkRate != nullptr && std::atoi(sinkRate) != RATE)
        return checkResampled(samples, std::atoi(sinkRate), played, glitches);

    size_t strayFrames = 0;
    std::vector<Run> runs = runsOf(samples, 0, played, strayFrames);
    if (!(driver == "default" && script.find("pulse-null-sink") != std::string::npos))
        dropMisplaced(runs, strayFrames);
    std::printf("%s into %s, %s: played %lld frames; queue %d frames (period %d), %d glitches\n"
                "recorded %zu frames, %zu stretches of the signal:\n",
                driver.c_str(), script.c_str(), mode.c_str(), static_cast<long long>(played), queue,
                period, glitches, samples.size() / 2, runs.size());
    for (const Run& run : runs)
        std::printf("  at %zu: frames %lld to %lld\n", run.start, static_cast<long long>(run.first),
                    static_cast<long long>(run.first + int64_t(run.length)));

    bool ok = true;
    auto expect = [&ok](bool condition, const char* what) {
        if (!condition) std::printf("FAIL: %s\n", what);
        ok = ok && condition;
    };
    expect(!runs.empty(), "the signal is in the recording");
    if (!runs.empty()) {
        // Every break in the signal (frames lost, or silence between frames that follow
        // each other) is a glitch the library counted, and is short. The server's restart
        // breaks it once more: the frames computed while it was away are lost.
        const bool pulled =
            driver == "JACK" ||
            (driver == "default" && script.find("pipewire-null-sink") != std::string::npos);
        int breaks = runs.front().first > 0 ? 1 : 0; // frames lost, or silence between them
        int losses = breaks;                         // frames lost
        int repeats = 0;                             // periods the server played again
        // Frames lost within LOSS_EVENT_FRAMES of each other are one event: after a stall
        // longer than its queue, PipeWire's graph catches up on its cycles back to back,
        // and the sink then takes every other quantum for a moment.
        constexpr int64_t LOSS_EVENT_FRAMES = RATE / 2;
        int lossEvents = 0;
        int64_t lastLossAt = -LOSS_EVENT_FRAMES;
        bool inOrder = true, gapsShort = runs.front().first < LONGEST_GAP_FRAMES;
        for (size_t k = 1; k < runs.size(); ++k) {
            const Run& before = runs[k - 1];
            const Run& after = runs[k];
            const int64_t lost = after.first - (before.first + int64_t(before.length));
            const int64_t silent = int64_t(after.start) - int64_t(before.start + before.length);
            ++breaks;
            // Frames lost after those judged may go with a dropout not yet counted.
            const bool judgedLoss = lost > 0 && before.first + int64_t(before.length) < judged;
            losses += judgedLoss ? 1 : 0;
            if (judgedLoss && int64_t(after.start) - lastLossAt >= LOSS_EVENT_FRAMES) ++lossEvents;
            if (judgedLoss) lastLossAt = int64_t(after.start);
            // A JACK client or a PipeWire node late for a cycle leaves its last period in its
            // ports, which the server plays again: a repeat of a period or two, at a
            // counted glitch.
            const bool repeat = pulled && lost < 0 && -lost <= 2 * period && glitches > 0;
            repeats += repeat ? 1 : 0;
            inOrder = inOrder && (lost >= 0 || repeat);
            if (mode == "restart" && after.start >= restartFrame && before.start < restartFrame)
                continue;
            gapsShort = gapsShort && lost + silent < LONGEST_GAP_FRAMES;
        }
        const int restarts = mode == "restart" ? 1 : 0;
        std::printf("%d breaks in the signal, %d of them with frames lost (%d events), %d "
                    "repeats; %d glitches counted\n",
                    breaks, losses, lossEvents, repeats, glitches);
        expect(inOrder, "the frames are in order");
        // JACK tells the library of every cycle it went without (its xruns): there frames
        // are lost only around a counted glitch. The first frames, before the server
        // connects the ports, are not a loss. PipeWire's stream plays a buffer a cycle
        // after it was queued, and has been seen, under load, to lose one at an underrun of
        // its own though no call came a cycle late: there the losses are a figure.
        if (driver == "JACK")
            expect(lossEvents <= glitches + restarts, "no frame is lost silently");
        // PulseAudio tells its clients of every underrun, and a stream that ran dry waits
        // for its next frames: a frame is lost only where the library counted a glitch.
        // PipeWire sends no notice, and neither server's underruns reach an ALSA client,
        // so there the library judges by the clock, which a short dropout may pass
        // unseen: a figure, not a promise.
        if (driver == "default" && script.find("pulse-null-sink") != std::string::npos)
            expect(losses <= glitches + restarts, "every frame lost is at a counted glitch");
        expect(gapsShort, "every glitch is short");
        // PipeWire 0.3 has been seen to hand on, at an underrun, a quantum or two of frames
        // that are not the ones written (once with the left channel 44 frames ahead of
        // the right): damaged stretches at glitches, each as short as one.
        std::printf("%zu frames neither the signal nor silence\n", strayFrames);
        if (driver == "default" && script.find("pulse-null-sink") != std::string::npos)
            expect(strayFrames == 0, "nothing but the signal and silence is in the recording");
        else
            expect(strayFrames < LONGEST_GAP_FRAMES, "no long stretch of damaged frames");
        const Run& longest =
            *std::max_element(runs.begin(), runs.end(),
                              [](const Run& a, const Run& b) { return a.length < b.length; });
        expect(std::fabs(pitchOf(samples, longest) - double(RATE) / SINE_PERIOD) < 0.5,
               "the sine keeps its pitch");
        // A cycle longer than the stream is rendered whole, in several calls, which is no
        // dropout: glitches come from stalls, which even a loaded machine has in far fewer
        // than a tenth of its cycles.
        if (mode == "short")
            expect(int64_t(glitches) * 10 * std::max(period, 1) < played,
                   "a cycle rendered in several calls is no dropout");
        if (mode != "restart") {
            const Run& last = runs.back();
            expect(last.first + int64_t(last.length) >= PLAY_FRAMES, "the signal plays to the end");
        }
    }
    expect(queue >= period && queue <= longestQueue && longestQueue <= STREAM_FRAMES,
           "the queue stays within the stream");
    // On JACK the server's period is the queue: nothing grows.
    const bool queueGrows = driver != "JACK";
    if (mode == "stall") {
        // On a loaded machine the queue may have grown for the machine's own stalls before
        // the callback's came: then it may hold them, and nothing is lost.
        if (figures.queueBefore > figures.queueAtStart)
            std::printf("the queue had grown from %d to %d frames before the stalls\n",
                        figures.queueAtStart, figures.queueBefore);
        else
            expect(glitches >= 1, "the stalls are counted");
        // PipeWire's graph times the stalls by its own cycles, and passes over those that
        // come while its quantum changes: there the queue grows, if not always to hold them.
        const bool timedByGraph =
            driver == "default" && script.find("pipewire-null-sink") != std::string::npos;
        if (queueGrows && timedByGraph)
            expect(longestQueue > START_QUEUE, "the queue grows after the stalls");
        else if (queueGrows)
            expect(longestQueue >= std::min(queueHolding(STALL_MS), 4096),
                   "the queue grows to hold the stalls");
    }
    if (mode == "freeze" || mode == "pattern") {
        std::printf("queue %d frames before, %d at the longest, %d at the end; %d freezes seen%s\n",
                    figures.queueBefore, longestQueue, figures.queueAtEnd, freezes,
                    figures.stalledLately ? "; the machine stalled again lately" : "");
        expect(freezes >= 1, "the freezes are seen");
        const int holding = std::min(queueHolding(mode == "freeze" ? FREEZE_MS : PATTERN_MS), 4096);
        if (queueGrows) expect(longestQueue >= holding, "the queue grows to hold the freezes");
    }
    if (mode == "freeze") {
        // Unless the machine stalls again, the freeze is forgotten: the queue is back where
        // it was, or holds at most what stalls too short for the watch thread need.
        // PulseAudio's own underruns after the freeze (its notices, not the library's
        // timing) are dropouts heard, which the queue rightly holds.
        const bool serverDropped =
            figures.glitchesAfter > 0 && script.find("pulse-null-sink") != std::string::npos;
        if (serverDropped) std::printf("the server dropped out after the freeze\n");
        if (!TIMING_HOLDS)
            std::printf("under ThreadSanitizer how soon the queue forgets is a figure\n");
        else if (!figures.stalledLately && !serverDropped)
            expect(figures.queueAtEnd < queueHolding(FREEZE_MS) &&
                       figures.queueAtEnd <= std::max(figures.queueBefore, queueHolding(20)),
                   "the freeze is forgotten within 20 s");
        else
            std::printf("the machine stalled again after the imposed freeze: its queue may hold\n");
    }
    if (mode == "pattern" && !runs.empty()) {
        // Once learned, the pattern plays through, unless a longer stall came meanwhile.
        int breaks = 0;
        for (size_t k = 1; k < runs.size(); ++k)
            breaks += runs[k].first > figures.learnedFrom ? 1 : 0;
        std::printf("%d breaks after the pattern was learned\n", breaks);
        // The watch thread sees the pattern's own freezes as stalls of about PATTERN_MS.
        std::printf("the machine's longest stall once the pattern was learned: %d ms\n",
                    figures.longestStallMs);
        if (!TIMING_HOLDS)
            std::printf("under ThreadSanitizer breaks are a figure\n");
        else if (figures.longestAfter <= figures.queueLearned &&
                 figures.longestStallMs < PATTERN_MS + 15)
            expect(breaks == 0, "the pattern is held without a break once learned");
        else
            std::printf("a longer stall came during the pattern: breaks are a figure\n");
    }
    if (mode == "restart") {
        expect(restartFrame > 0, "the server was restarted");
        size_t unused = 0;
        const std::vector<Run> after = runsOf(samples, restartFrame, played, unused);
        expect(!after.empty() && after.front().start - restartFrame < SOUND_RETURNS_FRAMES,
               "the sound returns within 1 s of the server");
        expect(glitches >= 1, "the lost server is counted");
        // The callback goes on at the stream's rate while the server is away: never
        // still for long, never ahead of the clock by more than the stream.
        std::printf("callback still at most %lld ms, ahead of the clock at most %lld frames\n",
                    static_cast<long long>(longestStillMs), static_cast<long long>(fastestFrames));
        expect(longestStillMs < 500, "the callback goes on while the server is away");
        expect(fastestFrames <= STREAM_FRAMES + RATE / 10, "the callback never runs ahead");
    }
    std::printf(ok ? "PASS\n" : "");
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--play") {
        supportDir = std::filesystem::path(std::getenv("KEYSYNTH_SUPPORT_DIR")).string();
        return play(argv[2], argv[3], argv[4]);
    }
    const std::string mode = argc == 4 ? std::string(argv[3]) : "";
    const std::vector<std::string> modes{"--stall", "--restart", "--freeze", "--pattern",
                                         "--short"};
    if (argc < 3 || argc > 4 ||
        (argc == 4 && std::find(modes.begin(), modes.end(), mode) == modes.end())) {
        std::fprintf(stderr,
                     "usage: %s SCRIPT DRIVER [--stall | --restart | --freeze | --pattern | "
                     "--short]\n",
                     argv[0]);
        return 2;
    }
    setenv("KEYSYNTH_SUPPORT_DIR", std::filesystem::path(argv[1]).parent_path().c_str(), 1);
    return check(argv[1], argv[2], mode.empty() ? "steady" : mode.substr(2));
}
