// keysynth as an LV2 instrument: one Instrument per plugin instance, played by the
// host's MIDI events at their frames, its every parameter a control port.
//
// The engine runs at 44100 Hz, the rate its numbers are fixed at. At that host rate the
// output is the program's sample for sample. At any other rate the engine's output is
// resampled (libsamplerate), so pitch and envelope times stay right; the delay that adds
// is reported on the latency port.
#include "engine/instrument.hpp"
#include "engine/mix_rate.hpp"
#include "engine/parameters.hpp"
#include "engine/tuning.hpp"
#include "lv2/plugin_ports.hpp"

#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <lv2/core/lv2_util.h>
#include <lv2/midi/midi.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>
#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr int MAX_EVENTS = 512; // a block's MIDI messages taken in one render; more split it
constexpr int CHUNK = 32;       // engine frames rendered at a time for the resampler
// Engine frames by which resampled MIDI is held back, so that a message always finds
// its frame still to be rendered, whatever the resampler has read ahead.
constexpr int HOLD_BACK = 128;
constexpr int PENDING = 4096; // resampled MIDI waiting for its engine frame

// MIDI messages stamped with the engine frame they play at, oldest first.
struct Pending {
    std::int64_t at;
    TimedMidi message;
};

// The engine at 44100 Hz, resampled to the host's rate.
class Resampled {
  public:
    bool open(double hostRate) {
        int error = 0;
        state_ = src_new(SRC_SINC_FASTEST, 1, &error);
        ratio_ = hostRate / MIX_RATE;
        latency_ = measureDelay() + HOLD_BACK * ratio_;
        return state_ != nullptr;
    }
    ~Resampled() {
        if (state_ != nullptr) src_delete(state_);
    }

    float latency() const { return float(std::lround(latency_)); }

    // Host frame `frame` of this block, counted from the stream's start, in engine frames.
    void add(std::int64_t hostFrame, const TimedMidi& message) {
        if (count_ == PENDING) return; // a flood beyond any host's block; the rest waits no more
        const auto at = std::int64_t(std::floor(double(hostFrame) / ratio_)) + HOLD_BACK;
        pending_[(first_ + count_) % PENDING] = {std::max(at, rendered_), message};
        ++count_;
    }

    void render(Instrument& instrument, float* out, int frames) {
        int produced = 0;
        while (produced < frames) {
            if (available_ == 0) refill(instrument);
            SRC_DATA data{};
            data.data_in = input_ + used_;
            data.input_frames = available_;
            data.data_out = out + produced;
            data.output_frames = frames - produced;
            data.src_ratio = ratio_;
            if (src_process(state_, &data) != 0) {
                std::fill(out + produced, out + frames, 0.0f);
                return;
            }
            used_ += int(data.input_frames_used);
            available_ -= int(data.input_frames_used);
            produced += int(data.output_frames_gen);
        }
    }

  private:
    // The next CHUNK engine frames, with the messages due in them.
    void refill(Instrument& instrument) {
        TimedMidi due[MAX_EVENTS];
        int count = 0;
        while (count_ > 0 && count < MAX_EVENTS && pending_[first_].at < rendered_ + CHUNK) {
            due[count] = pending_[first_].message;
            due[count].frame = int(pending_[first_].at - rendered_);
            ++count;
            first_ = (first_ + 1) % PENDING;
            --count_;
        }
        float left[CHUNK], right[CHUNK];
        instrument.render(due, count, left, right, CHUNK);
        std::copy(left, left + CHUNK, input_);
        rendered_ += CHUNK;
        used_ = 0;
        available_ = CHUNK;
    }

    // The resampler's own delay, in host frames: where an impulse comes out.
    double measureDelay() const {
        int error = 0;
        SRC_STATE* probe = src_new(SRC_SINC_FASTEST, 1, &error);
        if (probe == nullptr) return 0.0;
        constexpr int IN = 1024;
        std::vector<float> in(IN), out(4 * IN);
        in[0] = 1.0f;
        SRC_DATA data{};
        data.data_in = in.data();
        data.input_frames = IN;
        data.data_out = out.data();
        data.output_frames = long(std::min(4.0 * IN, IN * ratio_));
        data.src_ratio = ratio_;
        data.end_of_input = 1;
        src_process(probe, &data);
        src_delete(probe);
        long peak = 0;
        for (long i = 1; i < data.output_frames_gen; ++i)
            if (std::fabs(out[i]) > std::fabs(out[peak])) peak = i;
        return double(peak);
    }

    SRC_STATE* state_ = nullptr;
    double ratio_ = 1.0;
    double latency_ = 0.0;
    float input_[CHUNK] = {};
    int used_ = 0, available_ = 0;
    std::int64_t rendered_ = 0; // engine frames rendered so far
    Pending pending_[PENDING];
    int first_ = 0, count_ = 0;
};

struct Plugin {
    Instrument instrument;
    Resampled* resampled = nullptr; // null at 44100 Hz
    std::int64_t hostFrames = 0;    // host frames run so far

    const LV2_Atom_Sequence* midiIn = nullptr;
    float* left = nullptr;
    float* right = nullptr;
    float* latency = nullptr;
    const float* controls[PARAMETER_COUNT] = {};
    float applied[PARAMETER_COUNT]; // the last value of each control port taken

    LV2_URID_Map* map = nullptr;
    LV2_URID midiEvent = 0;
    LV2_URID controllerMapKey = 0;
    LV2_URID scaleKey = 0, keymapKey = 0;
    LV2_URID atomString = 0;
    // The tuning's Scala texts, as the state last gave them; empty: none. Non-real-time.
    std::string scale, keymap;
};

// A control port's value as the parameter takes it: not a number keeps the last one, a
// value past what the parameter may hold is held to its bounds.
float portValue(int id, float value, float last) {
    const Parameter& row = PARAMETERS[id];
    if (std::isnan(value)) return last;
    value = std::clamp(value, row.lowest, row.highest);
    return row.waveform ? std::round(value) : value;
}

LV2_Handle instantiate(const LV2_Descriptor*, double rate, const char*,
                       const LV2_Feature* const* features) {
    LV2_URID_Map* map = nullptr;
    const char* missing = lv2_features_query(features, LV2_URID__map, &map, true, nullptr);
    if (missing != nullptr || !(rate > 0)) return nullptr;

    auto* plugin = new (std::nothrow) Plugin;
    if (plugin == nullptr) return nullptr;
    plugin->map = map;
    plugin->midiEvent = map->map(map->handle, LV2_MIDI__MidiEvent);
    plugin->controllerMapKey = map->map(map->handle, KEYSYNTH_LV2_URI "#controllers");
    plugin->scaleKey = map->map(map->handle, KEYSYNTH_LV2_URI "#scale");
    plugin->keymapKey = map->map(map->handle, KEYSYNTH_LV2_URI "#keymap");
    plugin->atomString = map->map(map->handle, LV2_ATOM__String);
    for (float& value : plugin->applied)
        value = std::nanf("");
    if (rate != MIX_RATE) {
        plugin->resampled = new (std::nothrow) Resampled;
        if (plugin->resampled == nullptr || !plugin->resampled->open(rate)) {
            delete plugin->resampled;
            delete plugin;
            return nullptr;
        }
    }
    return plugin;
}

void connectPort(LV2_Handle handle, uint32_t port, void* data) {
    auto* plugin = static_cast<Plugin*>(handle);
    switch (port) {
    case PORT_MIDI_IN: plugin->midiIn = static_cast<const LV2_Atom_Sequence*>(data); break;
    case PORT_LEFT: plugin->left = static_cast<float*>(data); break;
    case PORT_RIGHT: plugin->right = static_cast<float*>(data); break;
    case PORT_LATENCY: plugin->latency = static_cast<float*>(data); break;
    default:
        if (port >= PORT_FIRST_PARAMETER && port < PORT_COUNT)
            plugin->controls[port - PORT_FIRST_PARAMETER] = static_cast<const float*>(data);
        break;
    }
}

// Takes the control ports that changed since the last run: they apply at the block's
// first frame. A MIDI controller or a program change moves a parameter without moving
// its port; the port's value applies again only when the host changes it.
void takeControls(Plugin& plugin) {
    for (int id = 0; id < PARAMETER_COUNT; ++id) {
        if (plugin.controls[id] == nullptr) continue;
        const float value = *plugin.controls[id];
        if (std::memcmp(&value, &plugin.applied[id], sizeof value) == 0) continue;
        plugin.applied[id] = value;
        const float current = parameterValue(plugin.instrument, id);
        setParameter(plugin.instrument, id, portValue(id, value, current));
    }
}

void run(LV2_Handle handle, uint32_t sampleCount) {
    auto* plugin = static_cast<Plugin*>(handle);
    const int frames = int(sampleCount);
    takeControls(*plugin);
    if (plugin->latency != nullptr)
        *plugin->latency = plugin->resampled != nullptr ? plugin->resampled->latency() : 0.0f;

    TimedMidi events[MAX_EVENTS];
    int count = 0, done = 0;
    const auto renderTo = [&](int until) { // frames [done, until) with the events gathered
        if (plugin->resampled != nullptr) {
            plugin->resampled->render(plugin->instrument, plugin->left + done, until - done);
            std::copy(plugin->left + done, plugin->left + until, plugin->right + done);
        } else {
            for (int i = 0; i < count; ++i)
                events[i].frame -= done;
            plugin->instrument.render(events, count, plugin->left + done, plugin->right + done,
                                      until - done);
        }
        count = 0;
        done = until;
    };
    if (plugin->midiIn != nullptr) {
        LV2_ATOM_SEQUENCE_FOREACH(plugin->midiIn, event) {
            if (event->body.type != plugin->midiEvent) continue;
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(event + 1);
            const int size = int(event->body.size);
            if (size < 1 || size > 3) continue; // SysEx: nothing here takes it
            const int frame = int(std::clamp<std::int64_t>(event->time.frames, done, frames));
            if (count == MAX_EVENTS) renderTo(frame);
            TimedMidi message{frame, size, {}};
            std::copy(bytes, bytes + size, message.bytes);
            if (plugin->resampled != nullptr)
                plugin->resampled->add(plugin->hostFrames + frame, message);
            else
                events[count++] = message;
        }
    }
    renderTo(frames);
    plugin->hostFrames += frames;
}

void cleanup(LV2_Handle handle) {
    auto* plugin = static_cast<Plugin*>(handle);
    delete plugin->resampled;
    delete plugin;
}

// The state beyond the ports: the MIDI learn map ("controller name" pairs, one a line, as
// the program keeps it) and the tuning's Scala texts, if any.
LV2_State_Status save(LV2_Handle handle, LV2_State_Store_Function store, LV2_State_Handle state,
                      uint32_t, const LV2_Feature* const*) {
    auto* plugin = static_cast<Plugin*>(handle);
    std::string text;
    for (int controller = 0; controller < 128; ++controller)
        if (const int id = plugin->instrument.controllerMap[controller];
            id >= 0 && id < PARAMETER_COUNT)
            text += std::to_string(controller) + " " + PARAMETERS[id].name + "\n";
    const auto put = [&](LV2_URID key, const std::string& value) {
        return store(state, key, value.c_str(), value.size() + 1, plugin->atomString,
                     LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE);
    };
    LV2_State_Status status = put(plugin->controllerMapKey, text);
    if (status == LV2_STATE_SUCCESS && !plugin->scale.empty())
        status = put(plugin->scaleKey, plugin->scale);
    if (status == LV2_STATE_SUCCESS && !plugin->keymap.empty())
        status = put(plugin->keymapKey, plugin->keymap);
    return status;
}

// A string the state holds under `key`; false when there is none or it is not a string.
bool retrieveText(Plugin& plugin, LV2_State_Retrieve_Function retrieve, LV2_State_Handle state,
                  LV2_URID key, std::string& text) {
    size_t size = 0;
    uint32_t type = 0, flags = 0;
    const void* value = retrieve(state, key, &size, &type, &flags);
    if (value == nullptr || type != plugin.atomString) return false;
    text.assign(static_cast<const char*>(value), strnlen(static_cast<const char*>(value), size));
    return true;
}

LV2_State_Status restore(LV2_Handle handle, LV2_State_Retrieve_Function retrieve,
                         LV2_State_Handle state, uint32_t, const LV2_Feature* const*) {
    auto* plugin = static_cast<Plugin*>(handle);
    std::string text;
    if (retrieveText(*plugin, retrieve, state, plugin->controllerMapKey, text)) {
        int map[128];
        std::fill(std::begin(map), std::end(map), -1);
        for (size_t start = 0; start < text.size();) {
            const size_t end = std::min(text.find('\n', start), text.size());
            const std::string line = text.substr(start, end - start);
            start = end + 1;
            const size_t space = line.find(' ');
            if (space == std::string::npos) continue;
            const int controller = std::atoi(line.substr(0, space).c_str());
            const int id = findParameter(line.substr(space + 1).c_str());
            if (controller >= 0 && controller < 128 && id >= 0) map[controller] = id;
        }
        for (int controller = 0; controller < 128; ++controller)
            plugin->instrument.controllerMap[controller] = map[controller];
    }

    // The tuning: as the state gives it, or none.
    std::string scale, keymap, error;
    retrieveText(*plugin, retrieve, state, plugin->scaleKey, scale);
    retrieveText(*plugin, retrieve, state, plugin->keymapKey, keymap);
    Tuning tuning; // without texts: twelve equal steps, as no tuning
    if ((!scale.empty() && !tuning.readScale(scale, "scale", error)) ||
        (!keymap.empty() && !tuning.readKeymap(keymap, "keymap", error)) ||
        !plugin->instrument.tune(tuning, error))
        return LV2_STATE_ERR_UNKNOWN; // a tuning that cannot be read changes nothing
    plugin->scale = scale;
    plugin->keymap = keymap;
    return LV2_STATE_SUCCESS;
}

const void* extensionData(const char* uri) {
    static const LV2_State_Interface state = {save, restore};
    if (std::strcmp(uri, LV2_STATE__interface) == 0) return &state;
    return nullptr;
}

const LV2_Descriptor DESCRIPTOR = {KEYSYNTH_LV2_URI, instantiate, connectPort,  nullptr, run,
                                   nullptr,          cleanup,     extensionData};

} // namespace

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
    return index == 0 ? &DESCRIPTOR : nullptr;
}
