// The LV2 instrument as a host loads it: lilv finds the bundle in the build tree, and the
// plugin is run with MIDI events at chosen frames. It must sound as the instrument object
// renders for the same messages (at 44100 Hz, sample for sample), whatever the block
// lengths; keep its sound through the host's state; and at other rates keep pitch and
// timing, its delay the one it reports.
#include "engine/instrument.hpp"
#include "engine/parameters.hpp"
#include "lv2/plugin_ports.hpp"

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/midi/midi.h>
#include <lv2/presets/presets.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// A host's URID map and unmap.
class Urids {
  public:
    LV2_URID map(const char* uri) {
        auto [it, added] = ids_.try_emplace(uri, LV2_URID(ids_.size() + 1));
        if (added) uris_.push_back(it->first);
        return it->second;
    }
    const char* unmap(LV2_URID id) const {
        return id >= 1 && id <= uris_.size() ? uris_[id - 1].c_str() : nullptr;
    }
    LV2_URID_Map mapFeature{this, [](LV2_URID_Map_Handle self, const char* uri) {
                                return static_cast<Urids*>(self)->map(uri);
                            }};
    LV2_URID_Unmap unmapFeature{this, [](LV2_URID_Unmap_Handle self, LV2_URID id) {
                                    return static_cast<Urids*>(self)->unmap(id);
                                }};

  private:
    std::map<std::string, LV2_URID> ids_;
    std::vector<std::string> uris_;
};

struct Note {
    int frame;
    std::vector<std::uint8_t> bytes;
};

// A part with notes, a bend, the pedal and a knob, at frames that fall in blocks of
// every length below.
const std::vector<Note> PART = {
    {3, {0x90, 69, 127}},   {900, {0xE0, 0x00, 0x50}}, {1001, {0x90, 72, 90}},
    {1002, {0x80, 72, 0}},  {4000, {0xB0, 64, 127}},   {4001, {0x80, 69, 0}},
    {7777, {0xB0, 77, 30}}, {9000, {0xB0, 64, 0}},     {12000, {0x90, 60, 64}},
    {15000, {0x80, 60, 0}}, {16400, {0xC0, 1}},        {16401, {0x90, 64, 100}},
};
constexpr int PART_FRAMES = 20000;

class Host {
  public:
    Host() : world_(lilv_world_new()) {
        LilvNode* path = lilv_new_string(world_, KEYSYNTH_LV2_PATH);
        lilv_world_set_option(world_, LILV_OPTION_LV2_PATH, path);
        lilv_node_free(path);
        lilv_world_load_all(world_);
        LilvNode* uri = lilv_new_uri(world_, KEYSYNTH_LV2_URI);
        plugin_ = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world_), uri);
        lilv_node_free(uri);
    }
    ~Host() { lilv_world_free(world_); }

    const LilvPlugin* plugin() const { return plugin_; }
    LilvWorld* world() { return world_; }
    Urids urids;
    LV2_Feature mapFeature{LV2_URID__map, &urids.mapFeature};
    LV2_Feature unmapFeature{LV2_URID__unmap, &urids.unmapFeature};
    const LV2_Feature* features[3] = {&mapFeature, &unmapFeature, nullptr};

  private:
    LilvWorld* world_;
    const LilvPlugin* plugin_ = nullptr;
};

// One instance with its ports connected, run in blocks.
class Instance {
  public:
    Instance(Host& host, double rate) : host_(host) {
        instance_ = lilv_plugin_instantiate(host.plugin(), rate, host.features);
        for (int id = 0; id < PARAMETER_COUNT; ++id)
            controls_[id] = PARAMETERS[id].defaultValue;
        if (instance_ == nullptr) return;
        lilv_instance_connect_port(instance_, PORT_MIDI_IN, midi_.data());
        lilv_instance_connect_port(instance_, PORT_LATENCY, &latency_);
        for (int id = 0; id < PARAMETER_COUNT; ++id)
            lilv_instance_connect_port(instance_, uint32_t(PORT_FIRST_PARAMETER + id),
                                       &controls_[id]);
        lilv_instance_activate(instance_);
    }
    ~Instance() {
        if (instance_ == nullptr) return;
        lilv_instance_deactivate(instance_);
        lilv_instance_free(instance_);
    }
    bool ok() const { return instance_ != nullptr; }
    LilvInstance* lilv() { return instance_; }
    float latency() const { return latency_; }
    float& control(int id) { return controls_[id]; }

    // Runs frames [start, start + frames) of `part`, appending the left channel to `out`.
    void run(const std::vector<Note>& part, int start, int frames, std::vector<float>& out) {
        std::fill(midi_.begin(), midi_.end(), 0);
        auto* sequence = reinterpret_cast<LV2_Atom_Sequence*>(midi_.data());
        sequence->atom.type = host_.urids.map(LV2_ATOM__Sequence);
        sequence->atom.size = sizeof(LV2_Atom_Sequence_Body);
        const LV2_URID midiEvent = host_.urids.map(LV2_MIDI__MidiEvent);
        for (const Note& note : part) {
            if (note.frame < start || note.frame >= start + frames) continue;
            auto* event = reinterpret_cast<LV2_Atom_Event*>(midi_.data() + sizeof(LV2_Atom) +
                                                            lv2_atom_pad_size(sequence->atom.size));
            event->time.frames = note.frame - start;
            event->body.type = midiEvent;
            event->body.size = uint32_t(note.bytes.size());
            std::memcpy(reinterpret_cast<std::uint8_t*>(event) + sizeof(LV2_Atom_Event),
                        note.bytes.data(), note.bytes.size());
            sequence->atom.size = lv2_atom_pad_size(sequence->atom.size) +
                                  uint32_t(sizeof(LV2_Atom_Event)) + event->body.size;
        }
        std::vector<float> left(static_cast<std::size_t>(frames)),
            right(static_cast<std::size_t>(frames));
        lilv_instance_connect_port(instance_, PORT_LEFT, left.data());
        lilv_instance_connect_port(instance_, PORT_RIGHT, right.data());
        lilv_instance_run(instance_, uint32_t(frames));
        EXPECT_EQ(left, right);
        out.insert(out.end(), left.begin(), left.end());
    }

    // The whole part in blocks of the lengths given, round and round.
    std::vector<float> play(const std::vector<Note>& part, int length,
                            const std::vector<int>& blocks) {
        std::vector<float> out;
        for (int start = 0, b = 0; start < length; ++b) {
            const int frames = std::min(blocks[std::size_t(b) % blocks.size()], length - start);
            run(part, start, frames, out);
            start += frames;
        }
        return out;
    }

  private:
    Host& host_;
    LilvInstance* instance_ = nullptr;
    std::vector<std::uint8_t> midi_ = std::vector<std::uint8_t>(64 * 1024);
    float latency_ = -1.0f;
    float controls_[PARAMETER_COUNT];
};

// The instrument object's own render of `part`, as floats.
std::vector<float> instrumentRender(const std::vector<Note>& part, int length,
                                    const float* values = nullptr) {
    Instrument instrument;
    if (values != nullptr)
        for (int id = 0; id < PARAMETER_COUNT; ++id)
            setParameter(instrument, id, values[id]);
    std::vector<TimedMidi> events;
    for (const Note& note : part) {
        TimedMidi event{note.frame, int(note.bytes.size()), {}};
        std::copy(note.bytes.begin(), note.bytes.end(), event.bytes);
        events.push_back(event);
    }
    std::vector<float> left(static_cast<std::size_t>(length)),
        right(static_cast<std::size_t>(length));
    instrument.render(events.data(), int(events.size()), left.data(), right.data(), length);
    return left;
}

class Lv2Host : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(host.plugin(), nullptr) << "no plugin in " KEYSYNTH_LV2_PATH;
    }
    Host host;
};

TEST_F(Lv2Host, PlaysTheInstrumentsSoundInBlocksOfAnyLength) {
    const std::vector<float> own = instrumentRender(PART, PART_FRAMES);
    const std::vector<std::vector<int>> blockings = {{1}, {64}, {1000}, {8192}, {256, 17, 1, 4000}};
    for (const std::vector<int>& blocks : blockings) {
        Instance instance(host, 44100.0);
        ASSERT_TRUE(instance.ok());
        EXPECT_EQ(instance.play(PART, PART_FRAMES, blocks), own) << "blocks of " << blocks[0];
        EXPECT_EQ(instance.latency(), 0.0f);
    }
}

TEST_F(Lv2Host, EachNoteStartsAtItsFrame) {
    for (int frame : {0, 1, 63, 64, 511, 700}) {
        Instance instance(host, 44100.0);
        instance.control(ATTACK) = 0.0f; // full level from the note's first frame
        std::vector<float> out = instance.play({{frame, {0x90, 69, 127}}}, 1024, {256});
        const auto first = std::find_if(out.begin(), out.end(), [](float s) { return s != 0.0f; });
        EXPECT_EQ(first - out.begin(), frame) << "note-on at " << frame;
    }
}

TEST_F(Lv2Host, TwoInstancesSideBySideShareNothing) {
    const std::vector<float> own = instrumentRender(PART, PART_FRAMES);
    Instance first(host, 44100.0), second(host, 44100.0);
    second.control(OSC1_WAVEFORM) = NOISE;
    std::vector<float> a, b;
    for (int start = 0; start < PART_FRAMES; start += 500) {
        first.run(PART, start, 500, a);
        second.run({{0, {0x90, 50, 127}}}, start, 500, b);
    }
    EXPECT_EQ(a, own);
}

// The control ports as lilv's state functions reach them, by symbol.
struct PortAccess {
    Instance* instance;
    LV2_URID floatType;
    float value = 0.0f;

    static int idOf(const char* symbol) {
        for (int id = 0; id < PARAMETER_COUNT; ++id) {
            std::string name = PARAMETERS[id].name;
            std::replace(name.begin(), name.end(), '.', '_');
            if (name == symbol) return id;
        }
        return -1;
    }
    static const void* get(const char* symbol, void* data, uint32_t* size, uint32_t* type) {
        auto* access = static_cast<PortAccess*>(data);
        const int id = idOf(symbol);
        if (id < 0) return nullptr;
        access->value = access->instance->control(id);
        *size = sizeof(float);
        *type = access->floatType;
        return &access->value;
    }
    static void set(const char* symbol, void* data, const void* value, uint32_t size,
                    uint32_t type) {
        auto* access = static_cast<PortAccess*>(data);
        const int id = idOf(symbol);
        if (id >= 0 && size == sizeof(float) && type == access->floatType)
            std::memcpy(&access->instance->control(id), value, sizeof(float));
    }
};

// Ports away from their defaults and a learnt controller, saved by the host as Turtle
// and restored into a new instance: the same sound, the same controller map.
TEST_F(Lv2Host, SavedStateRestoresTheSound) {
    const float away[PARAMETER_COUNT] = {5.0f, 700.0f, 0.5f, 0.8f, SQUARE, 4.5f,       0.2f, SAW,
                                         0.3f, 0.04f,  SINE, 7.0f, 0.25f,  SAW_OFFSET, 7.0f, 0.5f};
    const LV2_URID floatType = host.urids.map(LV2_ATOM__Float);
    Instance played(host, 44100.0);
    for (int id = 0; id < PARAMETER_COUNT; ++id)
        played.control(id) = away[id];
    PortAccess playedPorts{&played, floatType};
    LilvState* saved = lilv_state_new_from_instance(
        host.plugin(), played.lilv(), &host.urids.mapFeature, nullptr, nullptr, nullptr, nullptr,
        PortAccess::get, &playedPorts, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, host.features);
    ASSERT_NE(saved, nullptr);
    char* text =
        lilv_state_to_string(host.world(), &host.urids.mapFeature, &host.urids.unmapFeature, saved,
                             "urn:keysynth:test", nullptr);
    lilv_state_free(saved);
    ASSERT_NE(text, nullptr);
    // As if the player had bound controller 30 to the phase modulator's frequency.
    std::string turtle = text;
    lilv_free(text);
    const size_t bound = turtle.find("76 lfo1.frequency");
    ASSERT_NE(bound, std::string::npos) << turtle;
    turtle.replace(bound, 2, "30");

    LilvState* loaded =
        lilv_state_new_from_string(host.world(), &host.urids.mapFeature, turtle.c_str());
    ASSERT_NE(loaded, nullptr) << turtle;
    Instance restored(host, 44100.0);
    PortAccess restoredPorts{&restored, floatType};
    lilv_state_restore(loaded, restored.lilv(), PortAccess::set, &restoredPorts, 0, host.features);
    lilv_state_free(loaded);
    for (int id = 0; id < PARAMETER_COUNT; ++id)
        EXPECT_EQ(restored.control(id), away[id]) << PARAMETERS[id].name;

    EXPECT_EQ(restored.play(PART, PART_FRAMES, {512}), played.play(PART, PART_FRAMES, {512}));
    std::vector<float> a, b;
    played.run({{10, {0xB0, 76, 127}}}, 0, 1000, a);
    restored.run({{10, {0xB0, 30, 127}}}, 0, 1000, b);
    EXPECT_EQ(a, b);
}

// At the host's rate 48000 or 96000 the engine's sound is resampled: MIDI 69 still
// sounds at 440 Hz, and a note starts where the reported delay says.
TEST_F(Lv2Host, OtherRatesKeepPitchAndReportTheirDelay) {
    for (double rate : {48000.0, 96000.0}) {
        SCOPED_TRACE(rate);
        Instance instance(host, rate);
        ASSERT_TRUE(instance.ok());
        instance.control(SUSTAIN) = 1.0f;
        instance.control(ATTACK) = 0.0f; // full level from the note's first frame
        const int on = 1000, length = int(rate);
        const std::vector<float> out = instance.play({{on, {0x90, 69, 127}}}, length, {256});
        EXPECT_GT(instance.latency(), 0.0f);
        // Onset: the first sample loud enough not to be the resampler's ringing, which
        // runs ahead of a step by a few frames: within 0.1 ms of the delay reported.
        const auto loud =
            std::find_if(out.begin(), out.end(), [](float s) { return std::fabs(s) > 0.05f; });
        const double onset = double(loud - out.begin()) - on;
        EXPECT_NEAR(onset, instance.latency(), rate / 10000);
        // Pitch from the upward zero crossings over the second half second.
        int first = -1, last = -1, crossings = 0;
        for (int i = length / 2; i < length; ++i)
            if (out[std::size_t(i) - 1] < 0.0f && out[std::size_t(i)] >= 0.0f) {
                if (first < 0) first = i;
                last = i;
                ++crossings;
            }
        ASSERT_GT(crossings, 10);
        const double hz = (crossings - 1) * rate / (last - first);
        EXPECT_NEAR(hz, 440.0, 440.0 * 0.001);

        // The envelope's time: without sustain a note fades through its decay of 400 clock
        // units, 80000 engine frames, as long in seconds at every rate.
        Instance fading(host, rate);
        fading.control(ATTACK) = 0.0f;
        const std::vector<float> faded = fading.play({{0, {0x90, 69, 127}}}, 2 * length, {256});
        const auto end = std::find_if(faded.rbegin(), faded.rend(),
                                      [](float s) { return std::fabs(s) > 1e-3f; });
        const double seconds = double(faded.rend() - end - fading.latency()) / rate;
        EXPECT_NEAR(seconds, 80000.0 / 44100.0, 0.005);
    }
}

// Hz of the left channel from its upward zero crossings over `frames` frames.
double pitchOf(const std::vector<float>& out, std::size_t from, std::size_t frames) {
    std::size_t first = 0, last = 0;
    int crossings = 0;
    for (std::size_t i = from + 1; i < from + frames; ++i)
        if (out[i - 1] < 0.0f && out[i] >= 0.0f) {
            if (crossings == 0) first = i;
            last = i;
            ++crossings;
        }
    return crossings < 2 ? 0.0 : (crossings - 1) * 44100.0 / double(last - first);
}

// A tuning goes through the state: restored, MIDI 70 plays the 19-tone scale's step above
// 440 Hz, and the instance saves it again.
TEST_F(Lv2Host, TuningTravelsInTheState) {
    const LV2_URID floatType = host.urids.map(LV2_ATOM__Float);
    Instance first(host, 44100.0);
    PortAccess firstPorts{&first, floatType};
    LilvState* saved = lilv_state_new_from_instance(
        host.plugin(), first.lilv(), &host.urids.mapFeature, nullptr, nullptr, nullptr, nullptr,
        PortAccess::get, &firstPorts, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, host.features);
    char* text =
        lilv_state_to_string(host.world(), &host.urids.mapFeature, &host.urids.unmapFeature, saved,
                             "urn:keysynth:test", nullptr);
    lilv_state_free(saved);
    std::string turtle = text;
    lilv_free(text);
    std::string scale = "19 equal\\n19\\n";
    for (int i = 1; i <= 19; ++i)
        scale += std::to_string(1200.0 * i / 19) + "\\n";
    const size_t at = turtle.find("<" KEYSYNTH_LV2_URI "#controllers>");
    ASSERT_NE(at, std::string::npos) << turtle;
    turtle.insert(at, "<" KEYSYNTH_LV2_URI "#scale> \"" + scale + "\" ;\n");

    LilvState* loaded =
        lilv_state_new_from_string(host.world(), &host.urids.mapFeature, turtle.c_str());
    ASSERT_NE(loaded, nullptr) << turtle;
    Instance tuned(host, 44100.0);
    PortAccess tunedPorts{&tuned, floatType};
    tuned.control(SUSTAIN) = 1.0f;
    lilv_state_restore(loaded, tuned.lilv(), PortAccess::set, &tunedPorts, 0, host.features);
    lilv_state_free(loaded);
    tuned.control(SUSTAIN) = 1.0f;
    const std::vector<float> out = tuned.play({{0, {0x90, 70, 127}}}, 44100, {512});
    EXPECT_NEAR(pitchOf(out, 4410, 39000), 440.0 * std::exp2(1.0 / 19), 0.05);

    LilvState* again = lilv_state_new_from_instance(
        host.plugin(), tuned.lilv(), &host.urids.mapFeature, nullptr, nullptr, nullptr, nullptr,
        PortAccess::get, &tunedPorts, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, host.features);
    char* againText =
        lilv_state_to_string(host.world(), &host.urids.mapFeature, &host.urids.unmapFeature, again,
                             "urn:keysynth:again", nullptr);
    lilv_state_free(again);
    EXPECT_NE(std::string(againText).find("19 equal"), std::string::npos);
    lilv_free(againText);
}

// A preset from the factory patches sets the ports as its patch file says.
TEST_F(Lv2Host, PresetsAreTheFactoryPatches) {
    LilvNode* presetClass = lilv_new_uri(host.world(), LV2_PRESETS__Preset);
    LilvNodes* presets = lilv_plugin_get_related(host.plugin(), presetClass);
    lilv_node_free(presetClass);
    EXPECT_EQ(lilv_nodes_size(presets), 3u);
    LilvNode* organ = lilv_new_uri(host.world(), KEYSYNTH_LV2_URI ":preset:02-vibrato-organ");
    EXPECT_TRUE(lilv_nodes_contains(presets, organ));
    lilv_world_load_resource(host.world(), organ);
    LilvState* state = lilv_state_new_from_world(host.world(), &host.urids.mapFeature, organ);
    lilv_node_free(organ);
    lilv_nodes_free(presets);
    ASSERT_NE(state, nullptr);
    Instance instance(host, 44100.0);
    PortAccess ports{&instance, host.urids.map(LV2_ATOM__Float)};
    lilv_state_restore(state, instance.lilv(), PortAccess::set, &ports, 0, host.features);
    lilv_state_free(state);
    EXPECT_EQ(instance.control(SUSTAIN), 0.8f);
    EXPECT_EQ(instance.control(LFO2_FREQUENCY), 5.0f);
    EXPECT_EQ(instance.control(DECAY), 400.0f);
}

} // namespace
