// The reference for key to sound on PipeWire's native path: the shortest honest playback
// client, a pw_stream that renders in its process callback on PipeWire's real-time data
// thread, at a given node latency. It plays a sine and, from the cycle after a "+" on
// standard input, a saw starting at its top; a "-" brings the sine back. What keysynth
// adds to the same path (its queue policy, its main loop, its engine) shows beside it.
//
//   pw_reference QUANTUM      (frames of node latency at 44100 Hz)

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <thread>

namespace {

constexpr int RATE = 44100;
constexpr double PITCH_HZ = 441;

struct Reference {
    pw_main_loop* loop = nullptr;
    pw_stream* stream = nullptr;
    std::atomic<bool> saw{false};
    bool sawPlaying = false; // data thread only
    double phase = 0;        // cycles; data thread only
};

// Data thread: one quantum of the sine or the saw.
void process(void* data) {
    auto& ref = *static_cast<Reference*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(ref.stream);
    if (buffer == nullptr) return;
    spa_data& d = buffer->buffer->datas[0];
    if (d.data == nullptr || d.chunk == nullptr) return;
    int frames = int(d.maxsize / 4);
    if (buffer->requested > 0) frames = std::min<int>(frames, int(buffer->requested));
    const bool saw = ref.saw.load(std::memory_order_relaxed);
    if (saw && !ref.sawPlaying) ref.phase = 0; // the saw's first frame is its top
    ref.sawPlaying = saw;
    auto* samples = static_cast<int16_t*>(d.data);
    for (int i = 0; i < frames; ++i) {
        const double value =
            saw ? 12000 * (1 - 2 * ref.phase) : 5000 * std::sin(2 * M_PI * ref.phase);
        samples[2 * i] = samples[2 * i + 1] = int16_t(value);
        ref.phase = std::fmod(ref.phase + PITCH_HZ / RATE, 1.0);
    }
    d.chunk->offset = 0;
    d.chunk->stride = 4;
    d.chunk->size = uint32_t(frames) * 4;
    pw_stream_queue_buffer(ref.stream, buffer);
}

} // namespace

int main(int argc, char** argv) {
    const int quantum = argc > 1 ? std::atoi(argv[1]) : 128;
    pw_init(&argc, &argv);
    Reference ref;
    ref.loop = pw_main_loop_new(nullptr);
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY,
                                             "Playback", PW_KEY_MEDIA_ROLE, "Music",
                                             PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr);
    pw_properties_setf(props, PW_KEY_NODE_LATENCY, "%d/%d", quantum, RATE);
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.process = process;
        return e;
    }();
    ref.stream =
        pw_stream_new_simple(pw_main_loop_get_loop(ref.loop), "reference", props, &events, &ref);
    uint8_t pod[1024];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, pod, sizeof pod);
    spa_audio_info_raw format{};
    format.format = SPA_AUDIO_FORMAT_S16_LE;
    format.rate = RATE;
    format.channels = 2;
    format.position[0] = SPA_AUDIO_CHANNEL_FL;
    format.position[1] = SPA_AUDIO_CHANNEL_FR;
    const spa_pod* params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &format)};
    pw_stream_connect(ref.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                      pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                      PW_STREAM_FLAG_RT_PROCESS),
                      params, 1);
    // Keys from standard input; its end ends the client.
    std::thread keys([&ref] {
        char key = 0;
        while (read(STDIN_FILENO, &key, 1) == 1) {
            if (key == '+') ref.saw = true;
            if (key == '-') ref.saw = false;
        }
        pw_main_loop_quit(ref.loop);
    });
    pw_main_loop_run(ref.loop);
    keys.join();
    pw_stream_destroy(ref.stream);
    pw_main_loop_destroy(ref.loop);
    pw_deinit();
    return 0;
}
