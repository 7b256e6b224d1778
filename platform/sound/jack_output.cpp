// The JACK output: a client named "keysynth" with two output ports, connected to the
// server's first two physical playback ports. Its process callback, on JACK's real-time
// thread, renders the frames of each period and hands them on as JACK's floats,
// resampled by libsamplerate when the server runs at another rate than the stream. The
// server's own period is the queue: nothing is queued in between. Never starts a server.

#include "platform/sound/output.hpp"

#include <jack/jack.h>
#include <jack/statistics.h>
#include <samplerate.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

namespace sound {
namespace {

constexpr char CLIENT_NAME[] = "keysynth";
constexpr int CHUNK_FRAMES = 256;                // frames rendered at a time for JACK's period
constexpr int64_t FIRST_CALL_NS = 1'000'000'000; // a client never called plays nowhere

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
        client_ = openClient();
        if (client_ == nullptr) return false;
        left_ = jack_port_register(client_, "left", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        right_ = jack_port_register(client_, "right", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        const int serverRate = int(jack_get_sample_rate(client_));
        ratio_ = double(serverRate) / stream.rate();
        int error = 0;
        if (serverRate != stream.rate())
            resampler_ = src_callback_new(&JackOutput::supply, SRC_SINC_FASTEST, 2, &error, this);
        if (left_ == nullptr || right_ == nullptr || serverRate <= 0 ||
            (serverRate != stream.rate() && resampler_ == nullptr)) {
            stop();
            return false;
        }
        failed_ = false;
        calls_ = 0;
        xruns_ = 0;
        xrunsSeen_ = 0;
        stream_ = &stream;
        jack_set_process_callback(
            client_,
            [](jack_nframes_t frames, void* self) {
                return static_cast<JackOutput*>(self)->process(int(frames));
            },
            this);
        jack_set_xrun_callback(
            client_,
            [](void* self) {
                auto* output = static_cast<JackOutput*>(self);
                output->xruns_ = output->xruns_ + 1;
                return 0;
            },
            this);
        jack_on_shutdown(
            client_, [](void* self) { static_cast<JackOutput*>(self)->failed_ = true; }, this);
        if (jack_activate(client_) != 0) {
            stop();
            return false;
        }
        connectToSpeakers();
        const int period = int(jack_get_buffer_size(client_));
        stream.setLayout(period, period);
        const int64_t deadline = monotonicNs() + FIRST_CALL_NS;
        while (calls_ == 0) {
            pollfd fds[1];
            if (failed_ || monotonicNs() > deadline || stream.stopping()) {
                stop();
                return false;
            }
            waitFor(stream, fds, 0, monotonicNs() + 10'000'000);
        }
        watch_.restart(calls_, monotonicNs());
        return true;
    }

    bool serve(Renderer& stream, int64_t dueNs) override {
        if (failed_) return false;
        const int64_t now = monotonicNs();
        // An xrun is the server's own dropout; how late it came, JACK says.
        const int xruns = xruns_;
        for (; xrunsSeen_ < xruns; ++xrunsSeen_)
            stream.noteGlitch(
                framesIn(int64_t(jack_get_xrun_delayed_usecs(client_)) * 1000, stream.rate()), now);
        const int period = int(jack_get_buffer_size(client_));
        if (period != stream.periodFrames) stream.setLayout(period, period);
        jack_latency_range_t range{};
        jack_port_get_latency_range(left_, JackPlaybackLatency, &range);
        stream.delayFrames = int(double(range.max + jack_nframes_t(period)) / ratio_);
        if (!watch_.stillCalled(calls_, now, dueNs)) return false; // the server left us
        pollfd fds[1];
        waitFor(stream, fds, 0, dueNs);
        return !failed_;
    }

    void stop() override {
        if (client_ != nullptr) jack_client_close(client_);
        if (resampler_ != nullptr) src_delete(resampler_);
        client_ = nullptr;
        resampler_ = nullptr;
        left_ = right_ = nullptr;
        stream_ = nullptr;
    }

  private:
    // Connects the two ports to the first two physical playback ports; a single one takes
    // both channels.
    void connectToSpeakers() {
        const char** speakers = jack_get_ports(client_, nullptr, JACK_DEFAULT_AUDIO_TYPE,
                                               JackPortIsPhysical | JackPortIsInput);
        if (speakers == nullptr) return;
        if (speakers[0] != nullptr) {
            jack_connect(client_, jack_port_name(left_), speakers[0]);
            jack_connect(client_, jack_port_name(right_),
                         speakers[1] != nullptr ? speakers[1] : speakers[0]);
        }
        jack_free(speakers);
    }

    // JACK's thread: `frames` frames of each port, rendered at the stream's rate and
    // resampled to the server's where they differ.
    int process(int frames) {
        float* left = static_cast<float*>(jack_port_get_buffer(left_, jack_nframes_t(frames)));
        float* right = static_cast<float*>(jack_port_get_buffer(right_, jack_nframes_t(frames)));
        for (int done = 0; done < frames;) {
            const int chunk = std::min(CHUNK_FRAMES, frames - done);
            if (resampler_ == nullptr) {
                int rendered = 0; // a stream shorter than a chunk takes several calls
                for (int more = chunk; more > 0 && rendered < chunk; rendered += more)
                    more = stream_->render(rendered_ + 2 * rendered, chunk - rendered);
                toFloats(rendered_, rendered, interleaved_);
                std::fill(interleaved_ + 2 * rendered, interleaved_ + 2 * chunk, 0.0f);
            } else if (src_callback_read(resampler_, ratio_, chunk, interleaved_) != chunk) {
                std::fill(interleaved_, interleaved_ + 2 * chunk, 0.0f);
            }
            for (int i = 0; i < chunk; ++i) {
                left[done + i] = interleaved_[2 * i];
                right[done + i] = interleaved_[2 * i + 1];
            }
            done += chunk;
        }
        calls_ = calls_ + 1;
        return 0;
    }

    // JACK's thread, for the resampler: the next frames at the stream's rate.
    static long supply(void* self, float** data) {
        auto* output = static_cast<JackOutput*>(self);
        int rendered = output->stream_->render(output->rendered_, CHUNK_FRAMES);
        if (rendered == 0) { // another thread renders: silence
            std::fill(output->rendered_, output->rendered_ + 2 * CHUNK_FRAMES, 0);
            rendered = CHUNK_FRAMES;
        }
        toFloats(output->rendered_, rendered, output->input_);
        *data = output->input_;
        return rendered;
    }

    // 16-bit samples as JACK's floats: -1 to just under 1, exactly.
    static void toFloats(const int16_t* samples, int frames, float* floats) {
        for (int i = 0; i < 2 * frames; ++i)
            floats[i] = float(samples[i]) / 32768.0f;
    }

    jack_client_t* client_ = nullptr;
    jack_port_t* left_ = nullptr;
    jack_port_t* right_ = nullptr;
    SRC_STATE* resampler_ = nullptr; // only where the server's rate is not the stream's
    double ratio_ = 1;               // the server's frames per frame of the stream
    Renderer* stream_ = nullptr;     // set before the client is activated
    int16_t rendered_[2 * CHUNK_FRAMES] = {};
    float input_[2 * CHUNK_FRAMES] = {};
    float interleaved_[2 * CHUNK_FRAMES] = {};
    int xrunsSeen_ = 0;
    CallWatch watch_;
    // Written by JACK's threads, read by the mixer thread.
    Shared<int> calls_ = 0;
    Shared<int> xruns_ = 0;
    std::atomic<bool> failed_{false};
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
