// PipeWire's own output: a playback stream whose process callback, on PipeWire's
// real-time data thread, renders each quantum as the graph asks for it. The client's
// main loop runs on the mixer thread, which hands on what the data thread saw and
// applies the stream's queue as the node's latency. Only dequeue, queue and the time
// query run on the data thread; every other PipeWire call runs on the mixer thread.

#include "platform/sound/server_calls.hpp"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

// PipeWire's calls are macros built on GNU statement expressions, which compare a
// version field with a signed number.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wgnu-statement-expression"
#pragma clang diagnostic ignored "-Wsign-compare"
#endif

#include <algorithm>
#include <atomic>
#include <cstring>

namespace sound {
namespace {

constexpr int SHORTEST_QUANTUM = 128;        // frames: 2.9 ms at 44100 Hz; powers of two
constexpr int LONGEST_QUANTUM = 2048;        // frames; PipeWire's own longest by default
constexpr int64_t ANSWER_NS = 2'000'000'000; // longest wait for the daemon to answer
// The graph pauses while its quantum changes, which no stall of the machine caused: what
// the data thread sees this long after a change of latency is passed over.
constexpr int64_t SETTLING_NS = 500'000'000;

void initOnce() {
    static const bool done = (pw_init(nullptr, nullptr), true);
    (void)done;
}

// The smallest power of two at least `frames`.
int powerOfTwoAtLeast(int frames) {
    int power = 1;
    while (power < frames)
        power *= 2;
    return power;
}

// A connection to the daemon with the audio sinks it has: a loop, a context, a core.
// Whoever holds it runs its loop.
class Daemon {
  public:
    ~Daemon() { close(); }

    // Connects to the daemon the environment names, or the user's own, and lists its
    // audio sinks; never starts one. The loop also wakes when `wakeFd` becomes readable.
    // False when none answers within ANSWER_NS.
    bool open(int wakeFd) {
        initOnce();
        loop_ = pw_loop_new(nullptr);
        if (loop_ == nullptr) return false;
        pw_loop_enter(loop_);
        // The data thread is real-time where the system allows it.
        context_ = pw_context_new(
            loop_, pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
        if (context_ == nullptr) return false;
        core_ = pw_context_connect(context_, nullptr, 0);
        if (core_ == nullptr) return false;
        static const pw_core_events coreEvents = [] {
            pw_core_events events{};
            events.version = PW_VERSION_CORE_EVENTS;
            events.done = [](void* self, uint32_t id, int seq) {
                auto* daemon = static_cast<Daemon*>(self);
                if (id == PW_ID_CORE && seq == daemon->syncSeq_) daemon->synced_ = true;
            };
            events.error = [](void* self, uint32_t id, int, int, const char*) {
                if (id == PW_ID_CORE) static_cast<Daemon*>(self)->failed_ = true;
            };
            return events;
        }();
        pw_core_add_listener(core_, &coreListener_, &coreEvents, this);
        if (wakeFd >= 0)
            wake_ = pw_loop_add_io(
                loop_, wakeFd, SPA_IO_IN, false, [](void*, int, uint32_t) {}, nullptr);
        registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
        if (registry_ == nullptr) return false;
        static const pw_registry_events registryEvents = [] {
            pw_registry_events events{};
            events.version = PW_VERSION_REGISTRY_EVENTS;
            events.global = [](void* self, uint32_t, uint32_t, const char* type, uint32_t,
                               const spa_dict* props) {
                if (props == nullptr || std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0) return;
                const char* kind = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
                const char* name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
                const char* shown = spa_dict_lookup(props, PW_KEY_NODE_DESCRIPTION);
                if (kind == nullptr || name == nullptr || std::strcmp(kind, "Audio/Sink") != 0)
                    return;
                static_cast<Daemon*>(self)->sinks_.push_back(
                    Device{shown != nullptr ? shown : name, name});
            };
            return events;
        }();
        pw_registry_add_listener(registry_, &registryListener_, &registryEvents, this);
        return sync();
    }

    void close() {
        if (registry_ != nullptr) {
            spa_hook_remove(&registryListener_);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
        }
        if (core_ != nullptr) {
            spa_hook_remove(&coreListener_);
            pw_core_disconnect(core_);
        }
        if (context_ != nullptr) pw_context_destroy(context_);
        if (wake_ != nullptr) pw_loop_destroy_source(loop_, wake_);
        if (loop_ != nullptr) {
            pw_loop_leave(loop_);
            pw_loop_destroy(loop_);
        }
        registry_ = nullptr;
        core_ = nullptr;
        context_ = nullptr;
        wake_ = nullptr;
        loop_ = nullptr;
        sinks_.clear();
        failed_ = false;
    }

    // Runs the loop until `done()` holds; false when ANSWER_NS pass first or it fails.
    template <typename Done> bool until(Done done) {
        const int64_t deadline = monotonicNs() + ANSWER_NS;
        while (!done()) {
            if (failed_ || monotonicNs() > deadline) return false;
            pw_loop_iterate(loop_, 10);
        }
        return !failed_;
    }

    // Runs the loop once, waiting up to `timeoutMs`. False once the daemon is lost.
    bool iterate(int timeoutMs) {
        pw_loop_iterate(loop_, timeoutMs);
        return !failed_;
    }

    pw_core* core() const { return core_; }
    const std::vector<Device>& sinks() const { return sinks_; }
    bool hasSink(const std::string& name) const {
        return std::any_of(sinks_.begin(), sinks_.end(),
                           [&name](const Device& sink) { return name.empty() || sink.id == name; });
    }

  private:
    // Waits until the daemon has answered everything asked so far.
    bool sync() {
        synced_ = false;
        syncSeq_ = pw_core_sync(core_, PW_ID_CORE, 0);
        return until([this] { return synced_; });
    }

    pw_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_registry* registry_ = nullptr;
    spa_source* wake_ = nullptr;
    spa_hook coreListener_{};
    spa_hook registryListener_{};
    int syncSeq_ = 0;
    bool synced_ = false;
    bool failed_ = false; // the daemon has gone, or refused us
    std::vector<Device> sinks_;
};

class PipeWireOutput final : public Output {
  public:
    ~PipeWireOutput() override { stop(); }

    // The daemon answers and has an audio sink (the one named, if any): a daemon that
    // only shares screens beside another sound server plays nothing.
    bool check(const std::string& sink, int) override {
        Daemon daemon;
        return daemon.open(-1) && daemon.hasSink(sink);
    }

    // Connects a stream to `sink` (the daemon's default when empty) and waits for the
    // graph's first call.
    bool start(const std::string& sink, Renderer& stream) override {
        stop();
        stream.grant(Layout{2 * SHORTEST_QUANTUM, SHORTEST_QUANTUM, 2 * LONGEST_QUANTUM});
        const bool playing =
            daemon_.open(stream.wakeFd()) && daemon_.hasSink(sink) &&
            connect(sink, stream, latencyFor(stream.queueTarget(monotonicNs()))) &&
            calls_.waitForFirstCall(stream, [this](int64_t) { daemon_.iterate(10); });
        if (!playing) stop();
        return playing;
    }

    bool serve(Renderer& stream, int64_t dueNs) override {
        const int64_t now = monotonicNs();
        // The gaps between calls are learned only once the graph has settled after a
        // change of latency: before, they may be the graph's own pause.
        if (!calls_.report(stream, now, dueNs, now - changedNs_ >= SETTLING_NS)) return false;
        applyQueue(stream, now);
        return daemon_.iterate(int(std::max<int64_t>(0, (dueNs - now + 999'999) / 1'000'000)));
    }

    void stop() override {
        if (stream_ != nullptr) {
            spa_hook_remove(&streamListener_);
            pw_stream_destroy(stream_);
        }
        stream_ = nullptr;
        daemon_.close();
        calls_.disarm();
    }

  private:
    // The node latency that keeps `queue` frames: two quanta, PipeWire's own double
    // buffering.
    static int latencyFor(int queue) {
        return std::clamp(powerOfTwoAtLeast(queue / 2), SHORTEST_QUANTUM, LONGEST_QUANTUM);
    }

    bool connect(const std::string& sink, Renderer& stream, int latency) {
        pw_properties* props = pw_properties_new(
            PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_MEDIA_ROLE,
            "Music", PW_KEY_NODE_NAME, CLIENT_NAME, PW_KEY_APP_NAME, CLIENT_NAME, nullptr);
        if (props == nullptr) return false;
        pw_properties_setf(props, PW_KEY_NODE_LATENCY, "%d/%d", latency, stream.rate());
        if (!sink.empty()) pw_properties_set(props, PW_KEY_TARGET_OBJECT, sink.c_str());
        stream_ = pw_stream_new(daemon_.core(), CLIENT_NAME, props);
        if (stream_ == nullptr) return false;
        static const pw_stream_events streamEvents = [] {
            pw_stream_events events{};
            events.version = PW_VERSION_STREAM_EVENTS;
            events.state_changed = [](void* self, pw_stream_state, pw_stream_state state,
                                      const char*) {
                if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED)
                    static_cast<PipeWireOutput*>(self)->calls_.fail();
            };
            events.process = [](void* self) { static_cast<PipeWireOutput*>(self)->process(); };
            return events;
        }();
        pw_stream_add_listener(stream_, &streamListener_, &streamEvents, this);

        calls_.arm(stream, false);
        latency_ = latency;
        changedNs_ = monotonicNs(); // the graph takes its quantum as the stream joins
        stream.setLayout(latency, 2 * latency);

        uint8_t podBuffer[1024];
        spa_pod_builder builder{};
        spa_pod_builder_init(&builder, podBuffer, sizeof podBuffer);
        spa_audio_info_raw format{};
        format.format = SPA_AUDIO_FORMAT_S16_LE;
        format.rate = uint32_t(stream.rate());
        format.channels = 2;
        format.position[0] = SPA_AUDIO_CHANNEL_FL;
        format.position[1] = SPA_AUDIO_CHANNEL_FR;
        const spa_pod* params[] = {
            spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &format)};
        const auto flags = pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                           PW_STREAM_FLAG_RT_PROCESS);
        return pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1) >= 0;
    }

    // Mixer thread: sets the node's latency to hold the stream's queue, when it changed.
    void applyQueue(Renderer& stream, int64_t now) {
        const int latency = latencyFor(stream.queueTarget(now));
        if (latency == latency_) return;
        char text[32];
        std::snprintf(text, sizeof text, "%d/%d", latency, stream.rate());
        const spa_dict_item item{PW_KEY_NODE_LATENCY, text};
        spa_dict dict{};
        dict.n_items = 1;
        dict.items = &item;
        pw_stream_update_properties(stream_, &dict);
        latency_ = latency;
        changedNs_ = now;
        stream.setLayout(latency, 2 * latency);
    }

    // Data thread, once per graph cycle: renders exactly the frames asked for into the
    // buffer, and reports the delay. Dequeue, queue and the time query only.
    void process() {
        const int64_t startNs = calls_.beginCycle();
        pw_buffer* buffer = pw_stream_dequeue_buffer(stream_);
        if (buffer == nullptr) return;
        spa_data& data = buffer->buffer->datas[0];
        int frames = 0;
        if (data.data != nullptr && data.chunk != nullptr) {
            frames = int(data.maxsize / FRAME_BYTES);
            if (buffer->requested > 0)
                frames = int(std::min<uint64_t>(uint64_t(frames), buffer->requested));
            calls_.render(static_cast<int16_t*>(data.data), frames);
            data.chunk->offset = 0;
            data.chunk->stride = FRAME_BYTES;
            data.chunk->size = uint32_t(frames) * FRAME_BYTES;
        }
        pw_stream_queue_buffer(stream_, buffer);
        reportDelay(frames);
        calls_.endCycle(startNs, frames);
    }

    // Data thread: the frames from the last one rendered to the speaker, as the graph
    // says.
    void reportDelay(int frames) {
        Renderer* const stream = calls_.stream();
        pw_time time{};
        if (stream == nullptr || pw_stream_get_time_n(stream_, &time, sizeof time) != 0 ||
            time.rate.denom == 0)
            return;
        const int64_t delay = time.delay * stream->rate() * time.rate.num / time.rate.denom;
        stream->delayFrames = int(delay + int64_t(time.queued / FRAME_BYTES) + frames);
    }

    Daemon daemon_;
    pw_stream* stream_ = nullptr;
    spa_hook streamListener_{};
    ServerCalls calls_;
    int latency_ = 0;       // the node's latency asked for, in frames
    int64_t changedNs_ = 0; // when the node's latency last changed
};

} // namespace

std::unique_ptr<Output> makePipeWireOutput() {
    return std::make_unique<PipeWireOutput>();
}

std::vector<Device> listPipeWireSinks() {
    Daemon daemon;
    if (!daemon.open(-1)) return {};
    return daemon.sinks();
}

} // namespace sound
