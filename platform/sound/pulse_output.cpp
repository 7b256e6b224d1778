// The sound server's output: a playback stream through the PulseAudio client library,
// which PulseAudio and PipeWire's pulse server both serve. The library's main loop runs
// on the mixer thread itself, between blocks: no thread of its own, no lock. The loop
// also watches the stream's stop, so that a stop never waits for the server.

#include "platform/sound/watches.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>

namespace sound {
namespace {

constexpr int WAIT_US = 50'000; // longest single wait for the server
constexpr int ANSWER_MS = 2000; // longest wait for the server to answer a request

// A connection to the server with a main loop of its own, run by whoever holds it.
class Connection {
  public:
    ~Connection() { close(); }

    // Connects to the server that the environment names, or the user's own; never
    // starts one. False when none answers within ANSWER_MS. The loop also wakes when
    // `wakeFd` becomes readable.
    bool open(int wakeFd = -1) {
        loop_ = pa_mainloop_new();
        if (loop_ == nullptr) return false;
        pa_mainloop_api* api = pa_mainloop_get_api(loop_);
        if (wakeFd >= 0 &&
            api->io_new(
                api, wakeFd, PA_IO_EVENT_INPUT,
                [](pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t, void*) {},
                nullptr) == nullptr)
            return false;
        context_ = pa_context_new(pa_mainloop_get_api(loop_), CLIENT_NAME);
        if (context_ == nullptr ||
            pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return false;
        const auto ready = [this] { return pa_context_get_state(context_) == PA_CONTEXT_READY; };
        const auto settled = [this, ready] {
            return ready() || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_));
        };
        return until(settled) && ready();
    }

    void close() {
        if (context_ != nullptr) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (loop_ != nullptr) pa_mainloop_free(loop_);
        context_ = nullptr;
        loop_ = nullptr;
    }

    // Runs the loop once, waiting up to `timeoutUs` for something to happen. False
    // when the loop or the connection has failed.
    bool iterate(int64_t timeoutUs) {
        return runOnce(timeoutUs) && pa_context_get_state(context_) == PA_CONTEXT_READY;
    }

    // Runs the loop until `done()` holds; false when ANSWER_MS pass first or it fails.
    template <typename Done> bool until(Done done) {
        const int64_t deadline = monotonicNs() + int64_t(ANSWER_MS) * 1'000'000;
        while (!done()) {
            if (monotonicNs() > deadline || !runOnce(WAIT_US)) return false;
        }
        return true;
    }

    // Waits for `operation` to end, then lets it go; false when it did not.
    bool finish(pa_operation* operation) {
        if (operation == nullptr) return false;
        const bool done = until(
            [operation] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
        pa_operation_unref(operation);
        return done;
    }

    pa_context* context() const { return context_; }

  private:
    // One round of the loop, waiting up to `timeoutUs`; false when the loop has failed.
    bool runOnce(int64_t timeoutUs) {
        return pa_mainloop_prepare(loop_, int(std::min<int64_t>(timeoutUs, WAIT_US))) >= 0 &&
               pa_mainloop_poll(loop_) >= 0 && pa_mainloop_dispatch(loop_) >= 0;
    }

    pa_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

class PulseOutput final : public Output {
  public:
    ~PulseOutput() override { closeStream(); }

    bool check(const std::string& sink, int rate) override {
        const bool usable = openStream(sink, rate, START_QUEUE_FRAMES, -1);
        closeStream();
        return usable;
    }

    bool start(const std::string& sink, Renderer& stream) override {
        rate_ = stream.rate();
        stream.grant(Layout{START_QUEUE_FRAMES, PERIOD_FRAMES});
        const int asked = stream.queueTarget(monotonicNs());
        if (!openStream(sink, rate_, asked, stream.wakeFd())) {
            closeStream();
            return false;
        }
        // The server may grant more than asked (PipeWire raises a short queue): that is
        // the shortest it keeps.
        if (int(attr_.tlength / FRAME_BYTES) > asked)
            stream.grant(Layout{int(attr_.tlength / FRAME_BYTES), PERIOD_FRAMES});
        queue_ = 0;
        gaps_.restart();
        return true;
    }

    bool serve(Renderer& stream, int64_t dueNs) override {
        const int block = std::min(PERIOD_FRAMES, stream.frames());
        applyQueue(stream);
        for (;;) {
            if (pa_stream_get_state(stream_) != PA_STREAM_READY) return false;
            const int64_t now = monotonicNs();
            const int64_t stall = stalled();
            if (underflows_ > 0 || stall > 0) {
                underflows_ = 0;
                clock_.pause();
                stream.noteGlitch(std::max(stall, gaps_.awayFrames(now, rate_)), now);
                applyQueue(stream);
            }
            const size_t room = pa_stream_writable_size(stream_);
            if (room == size_t(-1)) return false;
            if (room >= size_t(block) * FRAME_BYTES) {
                noteDelay(stream);
                const int frames = stream.renderBlock(block);
                gaps_.noteWrite(monotonicNs());
                return pa_stream_write(stream_, stream.block(), size_t(frames) * FRAME_BYTES,
                                       nullptr, 0, PA_SEEK_RELATIVE) == 0;
            }
            if (now >= dueNs || stream.stopping()) return true;
            if (!connection_.iterate((dueNs - now + 999) / 1000)) return false;
        }
    }

    void stop() override { closeStream(); }

  private:
    // Mixer thread: asks the server for the queue the stream's policy gives, when it
    // has changed.
    void applyQueue(Renderer& stream) {
        const int queue = stream.queueTarget(monotonicNs());
        if (queue == queue_) return;
        if (uint32_t(queue * FRAME_BYTES) != attr_.tlength) {
            attr_.tlength = uint32_t(queue * FRAME_BYTES);
            if (pa_operation* operation =
                    pa_stream_set_buffer_attr(stream_, &attr_, nullptr, nullptr))
                pa_operation_unref(operation);
        }
        queue_ = queue;
        stream.setLayout(PERIOD_FRAMES, queue);
    }

    // Connects a playback stream to `sink` (the server's default when empty) with a
    // queue of `queue` frames, which the server may adjust; playback starts with the
    // first period.
    bool openStream(const std::string& sink, int rate, int queue, int wakeFd) {
        closeStream();
        if (!connection_.open(wakeFd)) return false;
        const pa_sample_spec spec{PA_SAMPLE_S16LE, uint32_t(rate), 2};
        stream_ = pa_stream_new(connection_.context(), CLIENT_NAME, &spec, nullptr);
        if (stream_ == nullptr) return false;
        pa_stream_set_underflow_callback(
            stream_, [](pa_stream*, void* self) { ++static_cast<PulseOutput*>(self)->underflows_; },
            this);
        attr_.maxlength = uint32_t(-1);
        attr_.tlength = uint32_t(queue * FRAME_BYTES);
        attr_.prebuf = uint32_t(PERIOD_FRAMES * FRAME_BYTES);
        attr_.minreq = uint32_t(PERIOD_FRAMES * FRAME_BYTES);
        attr_.fragsize = uint32_t(-1);
        const auto flags = pa_stream_flags_t(
            PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
        if (pa_stream_connect_playback(stream_, sink.empty() ? nullptr : sink.c_str(), &attr_,
                                       flags, nullptr, nullptr) < 0 ||
            !connection_.until(
                [this] { return pa_stream_get_state(stream_) != PA_STREAM_CREATING; }) ||
            pa_stream_get_state(stream_) != PA_STREAM_READY)
            return false;
        underflows_ = 0;
        clock_.pause();
        if (const pa_buffer_attr* granted = pa_stream_get_buffer_attr(stream_))
            attr_.tlength = std::max(attr_.tlength, granted->tlength);
        return true;
    }

    // Mixer thread, once a block has room: what the server says lies ahead of it.
    void noteDelay(Renderer& stream) {
        pa_usec_t latency = 0;
        int negative = 0;
        if (pa_stream_get_latency(stream_, &latency, &negative) == 0)
            stream.delayFrames = negative != 0 ? 0 : int(latency * uint64_t(rate_) / 1'000'000);
    }

    void closeStream() {
        if (stream_ != nullptr) {
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
        stream_ = nullptr;
        connection_.close();
    }

    // Mixer thread: the stream's read position (what the server has played) against
    // the clock, on each fresh report of it, as the frames it stood still; 0 when it kept
    // pace. The server's own underflow notice may never come (PipeWire sends none).
    int64_t stalled() {
        const pa_timing_info* timing = pa_stream_get_timing_info(stream_);
        if (timing == nullptr || timing->read_index_corrupt || timing->write_index_corrupt ||
            timing->read_index <= 0) {
            clock_.pause();
            return 0;
        }
        const int64_t reportNs = int64_t(pa_timeval_load(&timing->timestamp)) * 1000;
        if (reportNs == lastReportNs_) return 0;
        lastReportNs_ = reportNs;
        // The server played past what was written: it has played silence in between.
        if (timing->read_index > timing->write_index)
            return std::max<int64_t>(1, (timing->read_index - timing->write_index) / FRAME_BYTES);
        return clock_.stalled(timing->read_index / FRAME_BYTES, reportNs, rate_, queue_);
    }

    Connection connection_;
    pa_stream* stream_ = nullptr;
    pa_buffer_attr attr_{};
    int rate_ = 0;
    int queue_ = 0;      // frames asked of the server as the stream's queue; 0 before
    int underflows_ = 0; // underflow notices since the last one was reported
    WriteGaps gaps_;
    int64_t lastReportNs_ = 0;
    PlayClock clock_;
};

} // namespace

std::unique_ptr<Output> makePulseOutput() {
    return std::make_unique<PulseOutput>();
}

std::vector<Device> listServerSinks() {
    std::vector<Device> sinks;
    Connection connection;
    if (!connection.open()) return sinks;
    connection.finish(pa_context_get_sink_info_list(
        connection.context(),
        [](pa_context*, const pa_sink_info* sink, int last, void* found) {
            if (last != 0 || sink == nullptr) return;
            const char* shown = sink->description != nullptr ? sink->description : sink->name;
            static_cast<std::vector<Device>*>(found)->push_back(Device{shown, sink->name});
        },
        &sinks));
    return sinks;
}

} // namespace sound
