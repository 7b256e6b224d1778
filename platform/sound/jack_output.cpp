// The JACK output: a client named "keysynth" with two output ports, connected to the
// server's first two physical playback ports, and a MIDI input, connected to the
// server's physical MIDI sources. Its process callback, on JACK's real-time thread,
// renders the frames of each period with each MIDI message at its own frame (the pull
// skeleton of server_calls.hpp). The server's own period is the queue: nothing is
// queued in between. Never starts a server.

#include "platform/sound/server_calls.hpp"

#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/statistics.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace sound {
namespace {

constexpr int MOST_EVENTS = 512; // MIDI events taken in one cycle; JACK sorts them by frame

// libjack's messages would land in the middle of the console dialogue.
void quiet(const char*) {}

jack_client_t* openClient() {
    jack_set_error_function(quiet);
    jack_set_info_function(quiet);
    jack_status_t status{};
    return jack_client_open(CLIENT_NAME, JackNoStartServer, &status);
}

class JackOutput final : public Output {
  public:
    ~JackOutput() override { stop(); }

    bool check(const std::string&, int) override {
        jack_client_t* client = openClient();
        if (client == nullptr) return false;
        jack_client_close(client);
        return true;
    }

    bool start(const std::string&, Renderer& stream) override {
        stop();
        const bool playing =
            open(stream) && jack_activate(client_) == 0 && connectToSpeakers() &&
            calls_.waitForFirstCall(stream, [&stream](int64_t dueNs) { waitUntil(stream, dueNs); });
        if (!playing) stop();
        return playing;
    }

    bool serve(Renderer& stream, int64_t dueNs) override {
        const int period = int(jack_get_buffer_size(client_));
        if (period != stream.periodFrames) stream.setLayout(period, period);
        jack_latency_range_t range{};
        jack_port_get_latency_range(left_, JackPlaybackLatency, &range);
        stream.delayFrames = int(double(range.max + jack_nframes_t(period)) / calls_.ratio());
        if (!calls_.report(stream, monotonicNs(), dueNs, true)) return false;
        if (portsAppeared_.exchange(false)) connectMidiSources(); // a keyboard plugged in

        waitUntil(stream, dueNs);
        return !calls_.failed();
    }

    void stop() override {
        if (client_ != nullptr) jack_client_close(client_);
        client_ = nullptr;
        left_ = right_ = midiIn_ = nullptr;
        calls_.disarm();
    }

    bool carriesMidi() const override { return true; }

  private:
    // Opens the client with its two ports and its callbacks, and reports the server's
    // period as the stream's layout: the period is the queue.
    bool open(Renderer& stream) {
        client_ = openClient();
        if (client_ == nullptr) return false;
        left_ = jack_port_register(client_, "left", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        right_ = jack_port_register(client_, "right", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        midiIn_ =
            jack_port_register(client_, MIDI_PORT_NAME, JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        const int serverRate = int(jack_get_sample_rate(client_));
        if (left_ == nullptr || right_ == nullptr || midiIn_ == nullptr || serverRate <= 0)
            return false;
        streamRate_ = stream.rate();
        if (!calls_.setServerRate(serverRate, stream.rate())) return false;
        calls_.arm(stream, true);
        jack_set_process_callback(
            client_,
            [](jack_nframes_t frames, void* self) {
                return static_cast<JackOutput*>(self)->process(int(frames));
            },
            this);
        // An xrun is the server's own dropout; how late it came, JACK says.
        jack_set_xrun_callback(
            client_,
            [](void* self) {
                auto* output = static_cast<JackOutput*>(self);
                const int64_t lateNs = int64_t(jack_get_xrun_delayed_usecs(output->client_)) * 1000;
                output->calls_.noteServerDropout(int(framesIn(lateNs, output->streamRate_)));
                return 0;
            },
            this);
        jack_set_port_registration_callback(
            client_,
            [](jack_port_id_t, int registered, void* self) {
                if (registered != 0) static_cast<JackOutput*>(self)->portsAppeared_ = true;
            },
            this);
        jack_on_shutdown(
            client_, [](void* self) { static_cast<JackOutput*>(self)->calls_.fail(); }, this);
        const int period = int(jack_get_buffer_size(client_));
        stream.setLayout(period, period);
        return true;
    }

    // Connects the two ports to the first two physical playback ports; a single one takes
    // both channels. False when the server has none.
    bool connectToSpeakers() {
        const char** speakers = jack_get_ports(client_, nullptr, JACK_DEFAULT_AUDIO_TYPE,
                                               JackPortIsPhysical | JackPortIsInput);
        if (speakers == nullptr) return true; // nothing to connect: the ports stay open
        if (speakers[0] != nullptr) {
            jack_connect(client_, jack_port_name(left_), speakers[0]);
            jack_connect(client_, jack_port_name(right_),
                         speakers[1] != nullptr ? speakers[1] : speakers[0]);
        }
        jack_free(speakers);
        return true;
    }

    // Connects the MIDI input to the sources the user asked for: every physical MIDI source
    // (a keyboard), unless KEYSYNTH_MIDI_SOURCE names one port ("none": no source). A
    // source already connected stays as it is. Mixer thread.
    bool connectMidiSources() {
        const char* named = std::getenv("KEYSYNTH_MIDI_SOURCE");
        if (named != nullptr && *named != '\0') {
            if (std::strcmp(named, "none") != 0)
                jack_connect(client_, named, jack_port_name(midiIn_));
            return true;
        }
        const char** sources = jack_get_ports(client_, nullptr, JACK_DEFAULT_MIDI_TYPE,
                                              JackPortIsPhysical | JackPortIsOutput);
        if (sources == nullptr) return true;
        for (const char** source = sources; *source != nullptr; ++source)
            if (!jack_port_connected_to(midiIn_, *source))
                jack_connect(client_, *source, jack_port_name(midiIn_));
        jack_free(sources);
        return true;
    }

    // JACK's thread: a cycle of `frames` frames of each port, with the MIDI that came.
    int process(int frames) {
        const int64_t startNs = calls_.beginCycle();
        float* left = static_cast<float*>(jack_port_get_buffer(left_, jack_nframes_t(frames)));
        float* right = static_cast<float*>(jack_port_get_buffer(right_, jack_nframes_t(frames)));
        void* midi = jack_port_get_buffer(midiIn_, jack_nframes_t(frames));
        MidiEvent events[MOST_EVENTS];
        int count = 0;
        const int received = int(jack_midi_get_event_count(midi));
        jack_midi_event_t event{};
        for (int i = 0; i < received && count < MOST_EVENTS; ++i)
            if (jack_midi_event_get(&event, midi, uint32_t(i)) == 0)
                events[count++] = MidiEvent{int(event.time), event.buffer, int(event.size)};
        calls_.renderCycle(startNs, left, right, frames, events, count);
        return 0;
    }

    jack_client_t* client_ = nullptr;
    jack_port_t* left_ = nullptr;
    jack_port_t* right_ = nullptr;
    jack_port_t* midiIn_ = nullptr;
    int streamRate_ = 0; // Hz
    ServerCalls calls_;
    std::atomic<bool> portsAppeared_{false}; // set by JACK's notification thread
};

} // namespace

std::unique_ptr<Output> makeJackOutput() {
    return std::make_unique<JackOutput>();
}

std::string jackServerName() {
    jack_client_t* client = openClient();
    if (client == nullptr) return "";
    jack_client_close(client);
    const char* named = std::getenv("JACK_DEFAULT_SERVER");
    return named != nullptr && *named != '\0' ? named : "default";
}

} // namespace sound
