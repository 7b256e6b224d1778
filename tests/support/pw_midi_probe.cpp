// MIDI to sound on PipeWire's native path, in the graph's own frames. Two nodes of one
// client share the graph's clock with keysynth: "midi_probe" sends note-ons and note-offs
// from its MIDI output at chosen frames within chosen cycles, and "sound_probe" records
// the sink's monitor ("sink_FL") and, while it is linked, keysynth's left port
// ("keysynth_FL"), each frame under the graph's frame position. Two nodes and not one, so that the
// graph has no loop: the recorder runs after the sink within the cycle in which the sender sent.
// Each note starts from silence (the player's release is 0), so its onset is the first
// frame that is not 0; onset minus sent frame is MIDI to sound.
//
//   pw_midi_probe [LABEL]    (inside tests/support/pipewire-null-sink.sh, beside a player
//                             whose MIDI input is linked from midi_probe:midi_out)
//
// It waits for a line on standard input (its ports are linked by then), sends its notes
// and prints the figures, LABEL in brackets after "PipeWire"; exit status 1 when too few
// notes could be measured. Before that line, "on KEY" and "off KEY" send a note-on or a
// note-off at once, as a key pressed or released.

#include <pipewire/filter.h>
#include <pipewire/pipewire.h>
#include <spa/control/control.h>
#include <spa/pod/builder.h>

// PipeWire's calls are macros built on GNU statement expressions, which compare a
// version field with a signed number.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wgnu-statement-expression"
#pragma clang diagnostic ignored "-Wsign-compare"
#endif

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int NOTES = 48;                 // timed notes: p99 is the second longest
constexpr int SILENT_BEFORE = 64;         // frames of silence a note must find before it
constexpr int EARLY = 256;                // frames before its sent frame that a note is looked for
constexpr int64_t MOST_FRAMES = 1L << 20; // frames recorded: 21 s at 48000 Hz
constexpr int GO_TIMEOUT_S = 30;          // longest wait from the line to the last note
constexpr int KNOB_TURNS = 16;            // controller changes timed within one held note
constexpr uint8_t TIMED_VELOCITY = 100;   // the timed notes'; the held note's is 127

struct Event {
    int64_t frame; // from the first cycle after the start
    std::array<uint8_t, 3> bytes;
};

struct Probe {
    pw_main_loop* loop = nullptr;
    pw_filter* sender = nullptr;
    pw_filter* recorder = nullptr;
    void* midiOut = nullptr;
    void* sinkIn = nullptr;
    void* synthIn = nullptr;
    spa_hook senderListener{};
    spa_hook recorderListener{};

    // A key pressed or released: written by the main thread, sent by the data thread in
    // the next cycle.
    std::array<std::array<uint8_t, 3>, 16> keys{};
    std::atomic<uint32_t> keysWritten{0};
    std::atomic<uint32_t> keysSent{0};
    std::string line; // main thread: standard input up to its next newline

    // Main thread, then read-only once `armed` is set.
    std::vector<Event> events;      // in order of frame
    int64_t endFrame = 0;           // recorded up to this frame from the start
    std::vector<float> sink;        // per frame from the start
    std::vector<float> synth;       // per frame from the start
    std::vector<uint8_t> seen;      // 1 where the recorder had the sink's frames
    std::vector<uint8_t> synthSeen; // 1 where it had keysynth's
    std::atomic<bool> armed{false};
    std::atomic<int> rate{0}; // Hz, as the graph runs
    // Data thread until `done` is set.
    std::atomic<int64_t> start{-1};  // the graph's frame position of the first cycle
    size_t next = 0;                 // the next event to send
    std::vector<int64_t> sentAt;     // each note-on's frame from the start, as sent; reserved
    std::vector<int> sentQuantum;    // frames of the cycle each note-on went in; reserved
    std::vector<int64_t> knobSentAt; // each controller change's frame from the start; reserved
    std::atomic<bool> done{false};
};

// Data thread: this cycle's events into the MIDI output, each at its own frame; an event
// whose frame has passed (a cycle the client missed) goes at the cycle's first frame.
void send(void* data, spa_io_position* position) {
    auto& probe = *static_cast<Probe*>(data);
    if (position == nullptr) return;
    probe.rate.store(int(position->clock.rate.denom), std::memory_order_relaxed);
    pw_buffer* buffer = pw_filter_dequeue_buffer(probe.midiOut);
    if (buffer == nullptr) return; // not linked yet
    spa_data& d = buffer->buffer->datas[0];
    if (d.data == nullptr || d.chunk == nullptr) {
        pw_filter_queue_buffer(probe.midiOut, buffer);
        return;
    }
    const auto cycle = int64_t(position->clock.position);
    const auto frames = int64_t(position->clock.duration);
    if (probe.armed.load(std::memory_order_acquire) && probe.start.load() < 0)
        probe.start.store(cycle, std::memory_order_release);
    const int64_t start = probe.start.load(std::memory_order_relaxed);
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, d.data, d.maxsize);
    spa_pod_frame frame{};
    spa_pod_builder_push_sequence(&builder, &frame, 0);
    const uint32_t written = probe.keysWritten.load(std::memory_order_acquire);
    for (uint32_t k = probe.keysSent.load(std::memory_order_relaxed); k != written; ++k) {
        const auto& bytes = probe.keys[k % probe.keys.size()];
        spa_pod_builder_control(&builder, 0, SPA_CONTROL_Midi);
        spa_pod_builder_bytes(&builder, bytes.data(), uint32_t(bytes.size()));
    }
    probe.keysSent.store(written, std::memory_order_release);
    while (start >= 0 && probe.next < probe.events.size() &&
           probe.events[probe.next].frame + start < cycle + frames) {
        const Event& event = probe.events[probe.next++];
        const int64_t offset = std::max<int64_t>(0, event.frame + start - cycle);
        spa_pod_builder_control(&builder, uint32_t(offset), SPA_CONTROL_Midi);
        spa_pod_builder_bytes(&builder, event.bytes.data(), uint32_t(event.bytes.size()));
        if ((event.bytes[0] & 0xF0) == 0xB0) probe.knobSentAt.push_back(cycle + offset - start);
        if ((event.bytes[0] & 0xF0) != 0x90 || event.bytes[2] != TIMED_VELOCITY) continue;
        probe.sentAt.push_back(cycle + offset - start);
        probe.sentQuantum.push_back(int(frames));
    }
    spa_pod_builder_pop(&builder, &frame);
    d.chunk->offset = 0;
    d.chunk->size = builder.state.offset;
    d.chunk->stride = 1;
    d.chunk->flags = 0;
    pw_filter_queue_buffer(probe.midiOut, buffer);
}

// Data thread: the cycle's frames of the sink's monitor and of keysynth's port, under
// their frame from the start; done once past the last event.
void record(void* data, spa_io_position* position) {
    auto& probe = *static_cast<Probe*>(data);
    if (position == nullptr || probe.done.load(std::memory_order_relaxed)) return;
    const auto frames = uint32_t(position->clock.duration);
    auto* sink = static_cast<const float*>(pw_filter_get_dsp_buffer(probe.sinkIn, frames));
    auto* synth = static_cast<const float*>(pw_filter_get_dsp_buffer(probe.synthIn, frames));
    const int64_t start = probe.start.load(std::memory_order_acquire);
    if (sink == nullptr || start < 0) return;
    const int64_t first = int64_t(position->clock.position) - start;
    for (uint32_t i = 0; i < frames; ++i) {
        const int64_t at = first + i;
        if (at < 0 || at >= int64_t(probe.seen.size())) continue;
        probe.sink[size_t(at)] = sink[i];
        probe.seen[size_t(at)] = 1;
        if (synth == nullptr) continue; // keysynth's port unlinked: a route taken anew
        probe.synth[size_t(at)] = synth[i];
        probe.synthSeen[size_t(at)] = 1;
    }
    if (first + int64_t(frames) >= probe.endFrame)
        probe.done.store(true, std::memory_order_release);
}

// Main thread: a key pressed ("on KEY") or released ("off KEY") for the next cycle; false
// for another line. A key that finds the queue full is not sent.
bool key(Probe& probe, const std::string& line) {
    int number = 0;
    const bool on = std::sscanf(line.c_str(), "on %d", &number) == 1;
    if (!on && std::sscanf(line.c_str(), "off %d", &number) != 1) return false;
    const uint32_t written = probe.keysWritten.load(std::memory_order_relaxed);
    if (written - probe.keysSent.load(std::memory_order_acquire) == probe.keys.size()) return true;
    probe.keys[written % probe.keys.size()] = {uint8_t(on ? 0x90 : 0x80), uint8_t(number & 0x7F),
                                               uint8_t(on ? 100 : 0)};
    probe.keysWritten.store(written + 1, std::memory_order_release);
    return true;
}

// Main thread: the notes, at random frames 100 ms apart, from 0.5 s after the start.
void arm(Probe& probe) {
    const int rate = probe.rate.load(std::memory_order_relaxed);
    std::mt19937 random(7);
    std::uniform_int_distribution<int64_t> jitter(0, 1023); // frames: any offset in a cycle
    const int64_t every = rate / 10, length = rate / 20;
    for (int i = 0; i < NOTES; ++i) {
        const int64_t on = rate / 2 + i * every + jitter(random);
        const auto key = uint8_t(i % 2 == 0 ? 69 : 81);
        probe.events.push_back(Event{on, {0x90, key, TIMED_VELOCITY}});
        probe.events.push_back(Event{on + length, {0x80, key, 0}});
    }
    // A held note whose heard oscillator a knob (controller 7) turns off and on again.
    const int64_t held = probe.events.back().frame + rate / 5;
    probe.events.push_back(Event{held, {0x90, 69, 127}});
    for (int i = 0; i < KNOB_TURNS; ++i)
        probe.events.push_back(Event{held + rate / 10 + i * rate / 20 + jitter(random),
                                     {0xB0, 7, uint8_t(i % 2 == 0 ? 0 : 127)}});
    probe.events.push_back(Event{probe.events.back().frame + rate / 10, {0x80, 69, 0}});
    probe.endFrame = probe.events.back().frame + rate / 5;
    const auto size = size_t(std::min(MOST_FRAMES, probe.endFrame));
    probe.sink.assign(size, 0.0f);
    probe.synth.assign(size, 0.0f);
    probe.seen.assign(size, 0);
    probe.synthSeen.assign(size, 0);
    probe.sentAt.reserve(NOTES);
    probe.sentQuantum.reserve(NOTES);
    probe.knobSentAt.reserve(KNOB_TURNS);
    probe.armed.store(true, std::memory_order_release);
}

// Onset minus sent frame of each note that starts from silence in `samples`, where the
// recorder missed no cycle of it (`seen`).
std::vector<int64_t> onsets(const Probe& probe, const std::vector<float>& samples,
                            const std::vector<uint8_t>& seen) {
    std::vector<int64_t> offsets;
    const int rate = probe.rate.load(std::memory_order_relaxed);
    for (const int64_t sent : probe.sentAt) {
        const int64_t from = sent - EARLY, to = sent + rate / 20;
        if (from - SILENT_BEFORE < 0 || to > int64_t(samples.size())) continue;
        const auto at = [&](int64_t f) { return size_t(f); };
        bool whole = true, quiet = true;
        for (int64_t f = from - SILENT_BEFORE; f < to; ++f)
            whole = whole && seen[at(f)] != 0;
        for (int64_t f = from - SILENT_BEFORE; f < from; ++f)
            quiet = quiet && samples[at(f)] == 0.0f;
        if (!whole || !quiet) continue;
        for (int64_t f = from; f < to; ++f)
            if (samples[at(f)] != 0.0f) {
                offsets.push_back(f - sent);
                break;
            }
    }
    return offsets;
}

// The frame each knob turn changed the held note, less the frame it was sent at: where the
// sine's recurrence x[n+1] + x[n-1] = 2 cos(w) x[n] (440 Hz) first breaks by more than the
// samples' rounding, which switching voice 0 off or on does by hundreds at least.
std::vector<int64_t> knobChanges(const Probe& probe, const std::vector<float>& samples,
                                 const std::vector<uint8_t>& seen) {
    std::vector<int64_t> offsets;
    int missed = 0, unheard = 0;
    const int rate = probe.rate.load(std::memory_order_relaxed);
    const double w2 = 2.0 * std::cos(2.0 * M_PI * 440.0 / rate);
    for (const int64_t sent : probe.knobSentAt) {
        const int64_t from = sent - EARLY, to = sent + 200;
        if (from < 1 || to + 1 >= int64_t(samples.size())) continue;
        bool whole = true;
        for (int64_t f = from - 1; f <= to + 1; ++f)
            whole = whole && seen[size_t(f)] != 0;
        if (!whole) {
            ++missed;
            continue;
        }
        const size_t before = offsets.size();
        for (int64_t n = from; n < to; ++n) {
            const double x = samples[size_t(n)];
            const double broken = samples[size_t(n + 1)] + samples[size_t(n - 1)] - w2 * x;
            if (std::fabs(broken) * 32768.0 > 200.0) {
                offsets.push_back(n + 1 - sent);
                break;
            }
        }
        unheard += offsets.size() == before;
    }
    std::printf("controllers: %zu sent, %d where the recorder missed a cycle, %d not heard\n",
                probe.knobSentAt.size(), missed, unheard);
    std::printf("controllers at the sink, change minus sent frame of %zu of %d changes:",
                offsets.size(), KNOB_TURNS);
    for (const int64_t offset : offsets)
        std::printf(" %lld", static_cast<long long>(offset));
    std::printf("\n");
    return offsets;
}

// Prints "WHAT: median X ms (N frames), p99 ..., spread (p90 - p10) ..."; false when
// fewer than `least` notes were measured.
bool report(const char* what, std::vector<int64_t> offsets, int rate, size_t least) {
    std::printf("%s, onset minus sent frame of %zu of %d notes:", what, offsets.size(), NOTES);
    for (const int64_t offset : offsets)
        std::printf(" %lld", static_cast<long long>(offset));
    std::printf("\n");
    if (offsets.size() < least || offsets.empty()) {
        std::printf("%s: too few notes measured\n", what);
        return false;
    }
    std::sort(offsets.begin(), offsets.end());
    const size_t n = offsets.size();
    const double median = n % 2 == 1 ? double(offsets[n / 2])
                                     : (double(offsets[n / 2 - 1]) + double(offsets[n / 2])) / 2;
    const auto rank = [&](double p) { return offsets[size_t(p * double(n - 1))]; };
    const int64_t p99 = rank(0.99), spread = rank(0.9) - rank(0.1);
    const auto ms = [rate](double frames) { return 1000.0 * frames / rate; };
    const auto noun = [](double frames) { return frames == 1 ? "frame" : "frames"; };
    std::printf("%s: median %.3f ms (%g %s), p99 %.3f ms (%lld %s), spread (p90 - p10) %.3f ms "
                "(%lld %s)\n",
                what, ms(median), median, noun(median), ms(double(p99)),
                static_cast<long long>(p99), noun(double(p99)), ms(double(spread)),
                static_cast<long long>(spread), noun(double(spread)));
    return true;
}

void* addPort(pw_filter* filter, pw_direction direction, const char* format, const char* name) {
    return pw_filter_add_port(
        filter, direction, PW_FILTER_PORT_FLAG_MAP_BUFFERS, 0,
        pw_properties_new(PW_KEY_FORMAT_DSP, format, PW_KEY_PORT_NAME, name, nullptr), nullptr, 0);
}

pw_filter* connectNode(Probe& probe, pw_core* core, const char* name, const char* mediaType,
                       spa_hook& listener, const pw_filter_events& events) {
    pw_filter* filter =
        pw_filter_new(core, name,
                      pw_properties_new(PW_KEY_MEDIA_TYPE, mediaType, PW_KEY_NODE_NAME, name,
                                        PW_KEY_NODE_AUTOCONNECT, "false", nullptr));
    if (filter != nullptr) pw_filter_add_listener(filter, &listener, &events, &probe);
    return filter;
}

} // namespace

int main(int argc, char** argv) {
    const std::string label = argc > 1 ? std::string("MIDI to sound on PipeWire (") + argv[1] + ")"
                                       : "MIDI to sound on PipeWire";
    pw_init(&argc, &argv);
    Probe probe;
    probe.loop = pw_main_loop_new(nullptr);
    pw_loop* loop = pw_main_loop_get_loop(probe.loop);
    pw_context* context =
        pw_context_new(loop, pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
    pw_core* core = context != nullptr ? pw_context_connect(context, nullptr, 0) : nullptr;
    if (core == nullptr) {
        std::fprintf(stderr, "pw_midi_probe: no PipeWire daemon answers\n");
        return 1;
    }
    static const pw_filter_events senderEvents = [] {
        pw_filter_events e{};
        e.version = PW_VERSION_FILTER_EVENTS;
        e.process = send;
        return e;
    }();
    static const pw_filter_events recorderEvents = [] {
        pw_filter_events e{};
        e.version = PW_VERSION_FILTER_EVENTS;
        e.process = record;
        return e;
    }();
    probe.sender =
        connectNode(probe, core, "midi_probe", "Midi", probe.senderListener, senderEvents);
    probe.recorder =
        connectNode(probe, core, "sound_probe", "Audio", probe.recorderListener, recorderEvents);
    if (probe.sender == nullptr || probe.recorder == nullptr) return 1;
    probe.midiOut = addPort(probe.sender, PW_DIRECTION_OUTPUT, "8 bit raw midi", "midi_out");
    probe.sinkIn =
        addPort(probe.recorder, PW_DIRECTION_INPUT, "32 bit float mono audio", "sink_FL");
    probe.synthIn =
        addPort(probe.recorder, PW_DIRECTION_INPUT, "32 bit float mono audio", "keysynth_FL");
    if (pw_filter_connect(probe.sender, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0) < 0 ||
        pw_filter_connect(probe.recorder, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0) < 0)
        return 1;

    // A line on standard input starts the notes; its end before that ends the probe.
    bool started = false;
    int waited = 0; // ms from the start
    spa_source* input = pw_loop_add_io(
        loop, STDIN_FILENO, SPA_IO_IN | SPA_IO_HUP, false,
        [](void* data, int fd, uint32_t) {
            char bytes[64];
            auto& probe = *static_cast<Probe*>(data);
            const ssize_t got = read(fd, bytes, sizeof bytes);
            if (got <= 0) pw_main_loop_quit(probe.loop);
            for (ssize_t i = 0; i < got; ++i) {
                if (bytes[i] != '\n') {
                    probe.line += bytes[i];
                    continue;
                }
                const bool pressed = key(probe, probe.line);
                probe.line.clear();
                if (pressed) continue;
                if (probe.rate.load() == 0)
                    pw_main_loop_quit(probe.loop);
                else if (!probe.armed.load())
                    arm(probe);
            }
        },
        &probe);
    struct Check {
        Probe* probe;
        bool* started;
        int* waited;
    } check{&probe, &started, &waited};
    spa_source* timer = pw_loop_add_timer(
        loop,
        [](void* data, uint64_t) {
            auto& c = *static_cast<Check*>(data);
            if (!c.probe->armed.load()) return;
            *c.started = true;
            *c.waited += 20;
            if (c.probe->done.load(std::memory_order_acquire) || *c.waited > GO_TIMEOUT_S * 1000)
                pw_main_loop_quit(c.probe->loop);
        },
        &check);
    timespec every{0, 20'000'000};
    pw_loop_update_timer(loop, timer, &every, &every, false);
    pw_main_loop_run(probe.loop);
    const bool done = probe.done.load(std::memory_order_acquire);
    pw_filter_disconnect(probe.sender);
    pw_filter_disconnect(probe.recorder);

    int status = 1;
    if (!started) {
        std::fprintf(stderr, "pw_midi_probe: standard input ended before the start\n");
    } else if (!done) {
        std::printf("pw_midi_probe: the graph did not run through the notes in %d s\n",
                    GO_TIMEOUT_S);
    } else {
        const int rate = probe.rate.load();
        const bool atSink =
            report(label.c_str(), onsets(probe, probe.sink, probe.seen), rate, NOTES * 2 / 3);
        knobChanges(probe, probe.sink, probe.seen);
        if (std::count(probe.synthSeen.begin(), probe.synthSeen.end(), 1) > 0)
            report("MIDI to sound at keysynth's port", onsets(probe, probe.synth, probe.synthSeen),
                   rate, 1);
        // keysynth sets the quantum: 128 frames at start, longer for 10 s after a stall.
        std::vector<int> quanta = probe.sentQuantum;
        std::sort(quanta.begin(), quanta.end());
        std::printf("the graph's quantum at the note-ons:");
        for (auto q = quanta.begin(); q != quanta.end(); q = std::upper_bound(q, quanta.end(), *q))
            std::printf(" %d frames (%.2f ms) for %td,", *q, 1000.0 * *q / rate,
                        std::upper_bound(q, quanta.end(), *q) - q);
        std::printf(" of %zu notes\n", quanta.size());
        status = atSink ? 0 : 1;
    }
    pw_loop_destroy_source(loop, input);
    pw_loop_destroy_source(loop, timer);
    pw_filter_destroy(probe.sender);
    pw_filter_destroy(probe.recorder);
    pw_core_disconnect(core);
    pw_context_destroy(context);
    pw_main_loop_destroy(probe.loop);
    pw_deinit();
    return status;
}
