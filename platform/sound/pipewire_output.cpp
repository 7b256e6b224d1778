// PipeWire's own output: one node (a pw_filter) with an audio port per channel and a MIDI
// input, so that MIDI and sound share each graph cycle. Its process callback, on
// PipeWire's real-time data thread, renders each quantum as the graph asks for it, with
// each MIDI message at its own frame (the pull skeleton of server_calls.hpp). The
// session manager does not link such a node: the output links its ports to the sink's
// and the MIDI sources to its input. The client's main loop runs on the mixer thread,
// which hands on what the data thread saw and applies the stream's queue as the node's
// latency. Only the port buffers run on the data thread; every other PipeWire call runs
// on the mixer thread.

#include "platform/sound/server_calls.hpp"

#include <pipewire/extensions/metadata.h>
#include <pipewire/filter.h>
#include <pipewire/pipewire.h>
#include <spa/control/control.h>
#include <spa/pod/iter.h>

// PipeWire's calls are macros built on GNU statement expressions, which compare a
// version field with a signed number.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wgnu-statement-expression"
#pragma clang diagnostic ignored "-Wsign-compare"
#endif

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace sound {
namespace {

constexpr int SHORTEST_QUANTUM = 128;        // frames: 2.9 ms at 44100 Hz; powers of two
constexpr int LONGEST_QUANTUM = 2048;        // frames; PipeWire's own longest by default
constexpr int MOST_EVENTS = 512;             // MIDI events taken in one cycle
constexpr int MOST_MIDI_BUFFERS = 16;        // MIDI buffers the filter may hold at once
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
    // audio sinks; never starts one. With a `stream`, the loop also wakes when it is told
    // to stop, and every wait ends then. False when none answers by `deadlineNs`.
    bool open(const Renderer* stream, int64_t deadlineNs) {
        initOnce();
        stream_ = stream;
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
        if (stream != nullptr && stream->wakeFd() >= 0)
            wake_ = pw_loop_add_io(
                loop_, stream->wakeFd(), SPA_IO_IN, false, [](void*, int, uint32_t) {}, nullptr);
        registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
        if (registry_ == nullptr) return false;
        static const pw_registry_events registryEvents = [] {
            pw_registry_events events{};
            events.version = PW_VERSION_REGISTRY_EVENTS;
            events.global = [](void* self, uint32_t id, uint32_t, const char* type, uint32_t,
                               const spa_dict* props) {
                if (props != nullptr) static_cast<Daemon*>(self)->noteGlobal(id, type, *props);
            };
            events.global_remove = [](void* self, uint32_t id) {
                static_cast<Daemon*>(self)->forgetGlobal(id);
            };
            return events;
        }();
        pw_registry_add_listener(registry_, &registryListener_, &registryEvents, this);
        return sync(deadlineNs);
    }

    void close() {
        if (metadata_ != nullptr) {
            spa_hook_remove(&metadataListener_);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(metadata_));
        }
        metadata_ = nullptr;
        for (Port& port : ports_)
            if (port.link != nullptr) pw_proxy_destroy(port.link);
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
        stream_ = nullptr;
        // Ids are the daemon's: another daemon, or this one started again, gives them anew.
        sinks_.clear();
        nodes_.clear();
        ports_.clear();
        defaultSink_.clear();
        changed_ = false;
        failed_ = false;
    }

    // Runs the loop until `done()` holds; false when `deadlineNs` passes first, the daemon
    // fails or the stream is told to stop. A daemon that died or hangs holds no one longer.
    template <typename Done> bool until(int64_t deadlineNs, Done done) {
        while (!done()) {
            if (failed_ || (stream_ != nullptr && stream_->stopping()) ||
                monotonicNs() > deadlineNs)
                return false;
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
    // A port of the graph, as the registry shows it.
    struct Port {
        uint32_t id;
        uint32_t node;
        bool output;
        std::string name;    // port.name
        std::string alias;   // port.alias: "node:port", as patchbays show it
        std::string channel; // audio.channel, "FL", "FR"; empty for MIDI
        bool midi;           // carries raw MIDI
        bool physical;       // a device's own: a keyboard's output, say
        bool linked = false; // we linked it to our MIDI input while it lives
        pw_proxy* link = nullptr;
    };
    const std::vector<Port>& ports() const { return ports_; }
    // Links the MIDI source `port` to `input` once while it lives: unlinked later by
    // hand, it stays so. A source that goes and comes back is a new port, even under the
    // same id, and is linked again.
    void linkSource(uint32_t port, uint32_t input) {
        for (Port& source : ports_)
            if (source.id == port && !source.linked) {
                source.linked = true;
                source.link = link(port, input);
            }
    }
    // The sink to play to: `name`, else the session's default, else the first.
    const Device* sinkFor(const std::string& name) const {
        const std::string& wanted = name.empty() ? defaultSink_ : name;
        for (const Device& sink : sinks_)
            if (sink.id == wanted) return &sink;
        return name.empty() && !sinks_.empty() ? &sinks_.front() : nullptr;
    }
    uint32_t nodeIdOf(const std::string& nodeName) const {
        for (const Node& node : nodes_)
            if (node.name == nodeName) return node.id;
        return SPA_ID_INVALID;
    }
    // True once, after a port appeared.
    bool takeChange() { return std::exchange(changed_, false); }
    // Links `output` to `input`; the link goes with this client.
    pw_proxy* link(uint32_t output, uint32_t input) {
        pw_properties* props = pw_properties_new(PW_KEY_OBJECT_LINGER, "false", nullptr);
        if (props == nullptr) return nullptr;
        pw_properties_setf(props, PW_KEY_LINK_OUTPUT_PORT, "%u", output);
        pw_properties_setf(props, PW_KEY_LINK_INPUT_PORT, "%u", input);
        auto* proxy = static_cast<pw_proxy*>(pw_core_create_object(
            core_, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0));
        pw_properties_free(props);
        return proxy;
    }

  private:
    struct Node {
        uint32_t id;
        std::string name;
        bool midiBridge; // a device's MIDI, bridged into the graph
    };

    static std::string text(const spa_dict& props, const char* key) {
        const char* value = spa_dict_lookup(&props, key);
        return value != nullptr ? value : "";
    }

    void noteGlobal(uint32_t id, const char* type, const spa_dict& props) {
        if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
            const std::string kind = text(props, PW_KEY_MEDIA_CLASS);
            const std::string name = text(props, PW_KEY_NODE_NAME);
            const std::string shown = text(props, PW_KEY_NODE_DESCRIPTION);
            nodes_.push_back(Node{id, name, kind == "Midi/Bridge"});
            if (kind == "Audio/Sink" && !name.empty())
                sinks_.push_back(Device{shown.empty() ? name : shown, name});
        } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
            const std::string node = text(props, PW_KEY_NODE_ID);
            const uint32_t nodeId = node.empty() ? SPA_ID_INVALID : uint32_t(std::stoul(node));
            const bool bridged = std::any_of(nodes_.begin(), nodes_.end(), [nodeId](const Node& n) {
                return n.id == nodeId && n.midiBridge;
            });
            ports_.push_back(Port{id, nodeId, text(props, PW_KEY_PORT_DIRECTION) == "out",
                                  text(props, PW_KEY_PORT_NAME), text(props, PW_KEY_PORT_ALIAS),
                                  text(props, PW_KEY_AUDIO_CHANNEL),
                                  text(props, PW_KEY_FORMAT_DSP).find("midi") != std::string::npos,
                                  text(props, PW_KEY_PORT_PHYSICAL) == "true" || bridged});
            changed_ = true;
        } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0 && metadata_ == nullptr &&
                   text(props, PW_KEY_METADATA_NAME) == "default") {
            metadata_ = static_cast<pw_metadata*>(
                pw_registry_bind(registry_, id, type, PW_VERSION_METADATA, 0));
            static const pw_metadata_events metadataEvents = [] {
                pw_metadata_events events{};
                events.version = PW_VERSION_METADATA_EVENTS;
                events.property = [](void* self, uint32_t, const char* key, const char*,
                                     const char* value) {
                    if (key != nullptr && std::strcmp(key, "default.audio.sink") == 0)
                        static_cast<Daemon*>(self)->defaultSink_ = nameIn(value);
                    return 0;
                };
                return events;
            }();
            if (metadata_ != nullptr)
                pw_metadata_add_listener(metadata_, &metadataListener_, &metadataEvents, this);
        }
    }

    void forgetGlobal(uint32_t id) {
        for (Port& port : ports_)
            if (port.id == id && port.link != nullptr) pw_proxy_destroy(port.link);
        std::erase_if(ports_, [id](const Port& port) { return port.id == id; });
        std::erase_if(nodes_, [id](const Node& node) { return node.id == id; });
    }

    // The name in the session manager's {"name":"..."}, or "".
    static std::string nameIn(const char* json) {
        const std::string value = json != nullptr ? json : "";
        const size_t key = value.find("\"name\"");
        const size_t open = value.find('"', value.find(':', key == std::string::npos ? 0 : key));
        if (key == std::string::npos || open == std::string::npos) return "";
        const size_t close = value.find('"', open + 1);
        return close == std::string::npos ? "" : value.substr(open + 1, close - open - 1);
    }

    // Waits until the daemon has answered everything asked so far.
    bool sync(int64_t deadlineNs) {
        synced_ = false;
        syncSeq_ = pw_core_sync(core_, PW_ID_CORE, 0);
        return until(deadlineNs, [this] { return synced_; });
    }

    const Renderer* stream_ = nullptr; // whose stop ends every wait
    pw_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_registry* registry_ = nullptr;
    spa_source* wake_ = nullptr;
    spa_hook coreListener_{};
    spa_hook registryListener_{};
    pw_metadata* metadata_ = nullptr; // the session's defaults
    spa_hook metadataListener_{};
    int syncSeq_ = 0;
    bool synced_ = false;
    bool failed_ = false; // the daemon has gone, or refused us
    bool changed_ = false;
    std::vector<Device> sinks_;
    std::vector<Node> nodes_;
    std::vector<Port> ports_;
    std::string defaultSink_; // node name
};

class PipeWireOutput final : public Output {
  public:
    ~PipeWireOutput() override { stop(); }

    // The daemon answers and has an audio sink (the one named, if any): a daemon that
    // only shares screens beside another sound server plays nothing.
    bool check(const std::string& sink, int) override {
        Daemon daemon;
        return daemon.open(nullptr, monotonicNs() + ANSWER_NS) && daemon.sinkFor(sink) != nullptr;
    }

    // Connects the node, links it to `sink` (the session's default when empty), learns
    // the graph's rate from its first cycle and waits for the first cycle that renders.
    // The daemon has ANSWER_NS for all but that cycle, which ServerCalls waits for.
    bool start(const std::string& sink, Renderer& stream) override {
        stop();
        stream.grant(Layout{2 * SHORTEST_QUANTUM, SHORTEST_QUANTUM, 2 * LONGEST_QUANTUM});
        owner_.store(&stream, std::memory_order_release);
        const int64_t deadline = monotonicNs() + ANSWER_NS;
        const bool playing =
            daemon_.open(&stream, deadline) && daemon_.sinkFor(sink) != nullptr &&
            connect(stream, latencyFor(stream.queueTarget(monotonicNs()))) &&
            daemon_.until(deadline, [this, &sink] { return linkToSink(sink); }) &&
            daemon_.until(deadline,
                          [this] { return graphRate_.load(std::memory_order_acquire) > 0; }) &&
            calls_.setServerRate(graphRate_.load(std::memory_order_relaxed), stream.rate()) &&
            (calls_.arm(stream, false), true) &&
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
        if (daemon_.takeChange()) linkMidiSources(); // a keyboard plugged in
        return daemon_.iterate(int(std::max<int64_t>(0, (dueNs - now + 999'999) / 1'000'000)));
    }

    // Nothing here waits on the daemon: the filter leaves our own data thread, and the
    // rest only frees and closes.
    void stop() override {
        for (pw_proxy* link : links_)
            pw_proxy_destroy(link);
        links_.clear();
        if (filter_ != nullptr) {
            spa_hook_remove(&filterListener_);
            pw_filter_destroy(filter_);
        }
        filter_ = nullptr;
        left_ = right_ = midiIn_ = nullptr;
        daemon_.close();
        calls_.disarm();
        owner_.store(nullptr, std::memory_order_relaxed);
        graphRate_ = 0;
    }

    bool carriesMidi() const override { return true; }

  private:
    // The node latency that keeps `queue` frames: two quanta, PipeWire's own double
    // buffering.
    static int latencyFor(int queue) {
        return std::clamp(powerOfTwoAtLeast(queue / 2), SHORTEST_QUANTUM, LONGEST_QUANTUM);
    }

    // One node with an audio output port per channel, each tagged with its position so
    // that links and patchbays see left and right, and a MIDI input, so that MIDI and
    // sound share each cycle. The session manager does not link such a node: we do.
    bool connect(Renderer& stream, int latency) {
        pw_properties* props =
            pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
                              PW_KEY_MEDIA_ROLE, "Music", PW_KEY_MEDIA_CLASS, "Stream/Output/Audio",
                              PW_KEY_NODE_NAME, CLIENT_NAME, PW_KEY_APP_NAME, CLIENT_NAME, nullptr);
        if (props == nullptr) return false;
        pw_properties_setf(props, PW_KEY_NODE_LATENCY, "%d/%d", latency, stream.rate());
        filter_ = pw_filter_new(daemon_.core(), CLIENT_NAME, props);
        if (filter_ == nullptr) return false;
        static const pw_filter_events filterEvents = [] {
            pw_filter_events events{};
            events.version = PW_VERSION_FILTER_EVENTS;
            events.state_changed = [](void* self, pw_filter_state, pw_filter_state state,
                                      const char*) {
                if (state == PW_FILTER_STATE_ERROR || state == PW_FILTER_STATE_UNCONNECTED)
                    static_cast<PipeWireOutput*>(self)->calls_.fail();
            };
            events.process = [](void* self, spa_io_position* position) {
                static_cast<PipeWireOutput*>(self)->process(position);
            };
            return events;
        }();
        pw_filter_add_listener(filter_, &filterListener_, &filterEvents, this);
        left_ = addPort(PW_DIRECTION_OUTPUT, "32 bit float mono audio", "output_FL", "FL");
        right_ = addPort(PW_DIRECTION_OUTPUT, "32 bit float mono audio", "output_FR", "FR");
        midiIn_ = addPort(PW_DIRECTION_INPUT, "8 bit raw midi", MIDI_PORT_NAME, nullptr);
        if (left_ == nullptr || right_ == nullptr || midiIn_ == nullptr) return false;
        latency_ = latency;
        changedNs_ = monotonicNs(); // the graph takes its quantum as the node joins
        stream.setLayout(latency, 2 * latency);
        return pw_filter_connect(filter_, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0) >= 0;
    }

    void* addPort(pw_direction direction, const char* format, const char* name,
                  const char* channel) {
        pw_properties* props =
            pw_properties_new(PW_KEY_FORMAT_DSP, format, PW_KEY_PORT_NAME, name, nullptr);
        if (props == nullptr) return nullptr;
        if (channel != nullptr) pw_properties_set(props, PW_KEY_AUDIO_CHANNEL, channel);
        return pw_filter_add_port(filter_, direction, PW_FILTER_PORT_FLAG_MAP_BUFFERS, 0, props,
                                  nullptr, 0);
    }

    // Mixer thread: links each audio port to the sink's input of the same position, and
    // the MIDI sources, once the registry shows them all; false until it does.
    bool linkToSink(const std::string& name) {
        const uint32_t node = pw_filter_get_node_id(filter_);
        const Device* sink = daemon_.sinkFor(name);
        if (node == SPA_ID_INVALID || sink == nullptr) return false;
        const uint32_t sinkNode = daemon_.nodeIdOf(sink->id);
        const char* channels[] = {"FL", "FR"};
        uint32_t ours[2] = {SPA_ID_INVALID, SPA_ID_INVALID};
        uint32_t theirs[2] = {SPA_ID_INVALID, SPA_ID_INVALID};
        for (const Daemon::Port& port : daemon_.ports())
            for (int c = 0; c < 2; ++c) {
                if (port.channel != channels[c] || !port.output == (port.node == node)) continue;
                if (port.node == node) ours[c] = port.id;
                if (port.node == sinkNode) theirs[c] = port.id;
            }
        if (std::count(ours, ours + 2, SPA_ID_INVALID) +
                std::count(theirs, theirs + 2, SPA_ID_INVALID) >
            0)
            return false;
        for (int c = 0; c < 2; ++c)
            if (pw_proxy* link = daemon_.link(ours[c], theirs[c])) links_.push_back(link);
        linkMidiSources();
        return true;
    }

    // Mixer thread: links the MIDI input to the sources the user asked for: every
    // device's MIDI output (a keyboard), unless KEYSYNTH_MIDI_SOURCE names one port by
    // its alias ("none": no source). A source is linked once while its port lives.
    void linkMidiSources() {
        const uint32_t node = pw_filter_get_node_id(filter_);
        const char* named = std::getenv("KEYSYNTH_MIDI_SOURCE");
        const bool byName = named != nullptr && *named != '\0';
        uint32_t input = SPA_ID_INVALID;
        for (const Daemon::Port& port : daemon_.ports())
            if (port.node == node && !port.output && port.midi) input = port.id;
        if (input == SPA_ID_INVALID) return;
        for (const Daemon::Port& port : daemon_.ports()) {
            const bool wanted = byName ? port.alias == named : port.physical;
            if (port.output && port.midi && wanted && port.node != node && !port.linked)
                daemon_.linkSource(port.id, input);
        }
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
        pw_filter_update_properties(filter_, nullptr, &dict);
        latency_ = latency;
        changedNs_ = now;
        stream.setLayout(latency, 2 * latency);
    }

    // Data thread, once per graph cycle: renders exactly the cycle's frames into the two
    // ports, each MIDI message of the cycle at its own frame, and reports the delay.
    void process(spa_io_position* position) {
        const int64_t startNs = calls_.beginCycle();
        if (position == nullptr) return;
        const int frames = int(position->clock.duration);
        auto* left = static_cast<float*>(pw_filter_get_dsp_buffer(left_, uint32_t(frames)));
        auto* right = static_cast<float*>(pw_filter_get_dsp_buffer(right_, uint32_t(frames)));
        if (left == nullptr || right == nullptr) return dropMidi(); // a cycle we play no part in
        const int rate = int(position->clock.rate.denom);
        if (calls_.stream() == nullptr || rate != graphRate_.load(std::memory_order_relaxed)) {
            // Before the stream is armed for this rate, or once the graph's rate changed
            // (the route is then taken anew): silence, and the rate for the mixer thread.
            if (graphRate_.exchange(rate) != 0 && calls_.stream() != nullptr) calls_.fail();
            std::fill(left, left + frames, 0.0f);
            std::fill(right, right + frames, 0.0f);
            return dropMidi();
        }
        // Every MIDI buffer the filter holds: left, one would be taken each cycle from then
        // on, a cycle late. This cycle's is the last; an earlier one's messages are late
        // and play at the cycle's start.
        pw_buffer* held[MOST_MIDI_BUFFERS];
        int buffers = 0;
        while (buffers < MOST_MIDI_BUFFERS)
            if ((held[buffers] = pw_filter_dequeue_buffer(midiIn_)) != nullptr)
                ++buffers;
            else
                break;
        MidiEvent events[MOST_EVENTS];
        int count = 0;
        for (int i = 0; i < buffers; ++i) {
            const int kept = std::min(count, MOST_EVENTS);
            count += midiOf(held[i], i + 1 < buffers, events + kept, MOST_EVENTS - kept);
        }
        calls_.renderCycle(startNs, left, right, frames, events, std::min(count, MOST_EVENTS));
        for (int i = 0; i < buffers; ++i)
            pw_filter_queue_buffer(midiIn_, held[i]);
        // The cycle's last messages, past what it holds: lost after every one played, so
        // that the notes off that answer them also end a note that one of them would have.
        if (count > MOST_EVENTS)
            if (Renderer* const stream = calls_.stream()) stream->noteMidiLost(count - MOST_EVENTS);
        // The frames from the last one rendered to the speaker: the graph's delay to the
        // device (negative for playback) and this cycle.
        if (Renderer* const stream = calls_.stream())
            stream->delayFrames =
                int(double(std::abs(position->clock.delay) + frames) / calls_.ratio());
    }

    // Data thread, in a cycle that plays nothing: MIDI that came before the route plays,
    // or while it cannot, is dropped, not played late once it does; but counted, and
    // answered by all notes off, since a note-off may be among it.
    void dropMidi() {
        int dropped = 0;
        while (pw_buffer* midi = pw_filter_dequeue_buffer(midiIn_)) {
            dropped += midiOf(midi, false, nullptr, 0);
            pw_filter_queue_buffer(midiIn_, midi);
        }
        if (Renderer* const stream = owner_.load(std::memory_order_acquire))
            stream->noteMidiLost(dropped);
    }

    // Data thread: the MIDI messages of `midi`, at their frames, or at 0 when `late`,
    // into `events`, which has room for `room`; returns how many there are, the ones
    // beyond the room included.
    static int midiOf(pw_buffer* midi, bool late, MidiEvent* events, int room) {
        if (midi->buffer->n_datas == 0 || midi->buffer->datas[0].chunk == nullptr) return 0;
        const spa_data& data = midi->buffer->datas[0];
        auto* pod = static_cast<spa_pod*>(
            spa_pod_from_data(data.data, data.maxsize, data.chunk->offset, data.chunk->size));
        if (pod == nullptr || !spa_pod_is_sequence(pod)) return 0;
        int count = 0;
        spa_pod_control* control = nullptr;
        SPA_POD_SEQUENCE_FOREACH(reinterpret_cast<spa_pod_sequence*>(pod), control) {
            if (control->type != SPA_CONTROL_Midi || SPA_POD_BODY_SIZE(&control->value) == 0)
                continue;
            if (count < room)
                events[count] =
                    MidiEvent{late ? 0 : int(control->offset),
                              static_cast<const uint8_t*>(SPA_POD_BODY(&control->value)),
                              int(SPA_POD_BODY_SIZE(&control->value))};
            ++count;
        }
        return count;
    }

    Daemon daemon_;
    pw_filter* filter_ = nullptr;
    spa_hook filterListener_{};
    void* left_ = nullptr; // the ports, as pw_filter knows them
    void* right_ = nullptr;
    void* midiIn_ = nullptr;
    std::vector<pw_proxy*> links_; // to the sink; ours, gone with the client
    ServerCalls calls_;
    // The stream being started or played, for MIDI lost before it plays; data thread.
    std::atomic<Renderer*> owner_{nullptr};
    std::atomic<int> graphRate_{0}; // Hz, as the data thread saw it
    int latency_ = 0;               // the node's latency asked for, in frames
    int64_t changedNs_ = 0;         // when the node's latency last changed
};

} // namespace

std::unique_ptr<Output> makePipeWireOutput() {
    return std::make_unique<PipeWireOutput>();
}

std::vector<Device> listPipeWireSinks() {
    Daemon daemon;
    if (!daemon.open(nullptr, monotonicNs() + ANSWER_NS)) return {};
    return daemon.sinks();
}

} // namespace sound
