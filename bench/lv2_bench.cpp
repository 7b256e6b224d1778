// The LV2 plugin's run against the instrument's own render, per frame, in blocks of 64,
// 256 and 1024 frames: what the plugin adds (its ports, its event loop) to the engine's
// work. A note sounds throughout, the modulators moving, a pitch bend every 64 frames.
#include "engine/instrument.hpp"
#include "lv2/plugin_ports.hpp"

#include <benchmark/benchmark.h>
#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/midi/midi.h>
#include <lv2/urid/urid.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// URIDs handed out from 1 in order of first request: the same URI always gets the same id, and 0
// is never given.
std::map<std::string, LV2_URID> ids;
LV2_URID mapUri(LV2_URID_Map_Handle, const char* uri) {
    return ids.try_emplace(uri, LV2_URID(ids.size() + 1)).first->second;
}

constexpr int BEND_EVERY = 64; // frames

// Modulators moving and a decay that outlasts the run, so every frame does full work; pluginRun
// sets the same values through its ports.
void setUp(Instrument& instrument) {
    instrument.lfo1().freq = 5.0f;
    instrument.lfo2().freq = 3.0f;
    instrument.lfo3().freq = 0.5f;
    instrument.vca.decay = 1e9f;
}

void instrumentRender(benchmark::State& state) {
    const int block = int(state.range(0));
    Instrument instrument;
    setUp(instrument);
    std::vector<TimedMidi> events;
    // A pitch bend at every 64th frame from frame 0: a 256-frame block holds 4, at frames 0, 64,
    // 128 and 192; the low data byte is the frame's low seven bits, the high one fixed.
    for (int frame = 0; frame < block; frame += BEND_EVERY)
        events.push_back({frame, 3, {0xE0, std::uint8_t(frame & 0x7F), 0x41}});
    const TimedMidi note{0, 3, {0x90, 69, 127}};
    std::vector<float> left(static_cast<std::size_t>(block)),
        right(static_cast<std::size_t>(block));
    // The note starts here, outside the timed loop, so each timed render plays the bends only.
    instrument.render(&note, 1, left.data(), right.data(), block);
    for (auto _ : state) {
        instrument.render(events.data(), int(events.size()), left.data(), right.data(), block);
        benchmark::DoNotOptimize(left.data());
    }
    state.SetItemsProcessed(state.iterations() * block);
    // Frames counted as a rate and then inverted, giving time per frame.
    state.counters["ns/frame"] =
        benchmark::Counter(double(state.iterations()) * block,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void pluginRun(benchmark::State& state) {
    const int block = int(state.range(0));
    // Bundles are looked for in KEYSYNTH_LV2_PATH, set as the world's LV2 path before loading.
    LilvWorld* world = lilv_world_new();
    LilvNode* path = lilv_new_string(world, KEYSYNTH_LV2_PATH);
    lilv_world_set_option(world, LILV_OPTION_LV2_PATH, path);
    lilv_node_free(path);
    lilv_world_load_all(world);
    LilvNode* uri = lilv_new_uri(world, KEYSYNTH_LV2_URI);
    const LilvPlugin* plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), uri);
    lilv_node_free(uri);
    // The only feature offered is the URID map, on the same table as the sequence's own ids below,
    // so the plugin and this host agree on the Sequence and MidiEvent ids.
    LV2_URID_Map map{nullptr, mapUri};
    LV2_Feature mapFeature{LV2_URID__map, &map};
    const LV2_Feature* features[] = {&mapFeature, nullptr};
    LilvInstance* instance =
        plugin != nullptr ? lilv_plugin_instantiate(plugin, 44100.0, features) : nullptr;
    if (instance == nullptr) {
        state.SkipWithError("no plugin in " KEYSYNTH_LV2_PATH);
        lilv_world_free(world);
        return;
    }
    // Each control port reads its own float, so later writes reach the plugin at its next run.
    float controls[PARAMETER_COUNT], latency = 0.0f;
    for (int id = 0; id < PARAMETER_COUNT; ++id) {
        controls[id] = PARAMETERS[id].defaultValue;
        lilv_instance_connect_port(instance, uint32_t(PORT_FIRST_PARAMETER + id), &controls[id]);
    }
    controls[LFO1_FREQUENCY] = 5.0f;
    controls[LFO2_FREQUENCY] = 3.0f;
    controls[LFO3_FREQUENCY] = 0.5f;
    controls[DECAY] = 1e9f;
    std::vector<float> left(static_cast<std::size_t>(block)),
        right(static_cast<std::size_t>(block));
    // Room for the event sequence: a 1024-frame block holds 16 bends and the note.
    std::vector<std::uint8_t> buffer(64 * 1024);
    lilv_instance_connect_port(instance, PORT_MIDI_IN, buffer.data());
    lilv_instance_connect_port(instance, PORT_LATENCY, &latency);
    lilv_instance_connect_port(instance, PORT_LEFT, left.data());
    lilv_instance_connect_port(instance, PORT_RIGHT, right.data());
    lilv_instance_activate(instance);

    auto* sequence = reinterpret_cast<LV2_Atom_Sequence*>(buffer.data());
    const LV2_URID midiEvent = mapUri(nullptr, LV2_MIDI__MidiEvent);
    // Rebuilds the sequence from empty: only its 8-byte body (unit and pad zeroed) counts in its
    // size until events are added.
    const auto fill = [&](bool withNote) {
        sequence->atom.type = mapUri(nullptr, LV2_ATOM__Sequence);
        sequence->atom.size = sizeof(LV2_Atom_Sequence_Body);
        sequence->body = {};
        const auto add = [&](int frame, std::uint8_t a, std::uint8_t b, std::uint8_t c) {
            // Each event starts at the padded end: the 8-byte header plus the size rounded up to
            // 8. First event: size 8, event at byte 16; the size becomes 8 + 16 + 3 = 27, so the
            // next goes at 8 + 32 = 40.
            auto* event = reinterpret_cast<LV2_Atom_Event*>(buffer.data() + sizeof(LV2_Atom) +
                                                            lv2_atom_pad_size(sequence->atom.size));
            event->time.frames = frame;
            // Body of 3 bytes, typed as a MIDI event.
            event->body = {3, midiEvent};
            const std::uint8_t bytes[3] = {a, b, c};
            std::memcpy(event + 1, bytes, 3);
            sequence->atom.size =
                lv2_atom_pad_size(sequence->atom.size) + sizeof(LV2_Atom_Event) + 3;
        };
        if (withNote) add(0, 0x90, 69, 127);
        for (int frame = 0; frame < block; frame += BEND_EVERY)
            add(frame, 0xE0, std::uint8_t(frame & 0x7F), 0x41);
    };
    // The first run starts the note; the sequence is then rebuilt with bends only and not rebuilt
    // again, so every timed run replays the same bends.
    fill(true);
    lilv_instance_run(instance, uint32_t(block));
    fill(false);
    for (auto _ : state) {
        lilv_instance_run(instance, uint32_t(block));
        benchmark::DoNotOptimize(left.data());
    }
    state.SetItemsProcessed(state.iterations() * block);
    state.counters["ns/frame"] =
        benchmark::Counter(double(state.iterations()) * block,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // Torn down in the reverse order of set-up: deactivate, then the instance, then the world.
    lilv_instance_deactivate(instance);
    lilv_instance_free(instance);
    lilv_world_free(world);
}

} // namespace

BENCHMARK(instrumentRender)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK(pluginRun)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK_MAIN();
