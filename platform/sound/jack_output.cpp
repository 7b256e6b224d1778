// The JACK output: a client named "keysynth" with two output ports, connected to the
// server's first two physical playback ports, and a MIDI input, connected to the
// server's physical MIDI sources. Its process callback, on JACK's real-time thread,
// renders the frames of each period with each MIDI message at its own frame (the pull
// skeleton of server_calls.hpp). The server's own period is the queue: nothing is
// queued in between. Never starts a server.
//
// Every call that waits on the server (opening, activating, connecting, closing) is made
// on a thread of the output's own, never on the mixer thread: a server that died or
// froze may never answer, and libjack itself can deadlock closing a client whose server
// went away (it cancels its own threads, which may hold its locks). The mixer waits for
// such a call only as long as it chooses, and not at all for a server it found dead;
// a call that never returns keeps that thread, and JACK, for good, never the stream.

#include "platform/sound/server_calls.hpp"

#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/statistics.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace sound {
namespace {

// The longest the mixer waits for a new client with its ports, active: a server slower
// than that is tried again later, and what it opened meanwhile is closed.
constexpr int64_t OPEN_NS = 3'000'000'000;
// How long libjack's threads take to finish with a server that died.
constexpr std::chrono::milliseconds LOSS_SETTLES{200};
// The longest a try after a loss waits for the server: meanwhile the stream is still.
constexpr int64_t TRY_NS = 250'000'000;
// The longest the mixer waits for a server that still answers to close the client.
constexpr int64_t CLOSE_NS = 2'000'000'000;
// A MIDI event takes at least this many bytes of its port's buffer (a time and a size),
// so a buffer of N bytes never holds more than N / LEAST_EVENT_BYTES events.
constexpr size_t LEAST_EVENT_BYTES = 8;
constexpr int FEWEST_EVENTS = 512;   // room for a cycle's events where the server does not say
constexpr int MOST_EVENTS = 1 << 16; // and never more than this

// libjack's messages would land in the middle of the console dialogue.
void quiet(const char*) {}

jack_client_t* openClient() {
    jack_set_error_function(quiet);
    jack_set_info_function(quiet);
    jack_status_t status{};
    return jack_client_open(CLIENT_NAME, JackNoStartServer, &status);
}

// One errand for the server's thread: `run` is made there; `ifGivenUp` too, after it,
// when whoever waited for it stopped waiting first.
class Errand {
  public:
    Errand(std::function<void()> run, std::function<void()> ifGivenUp)
        : run_(std::move(run)), ifGivenUp_(std::move(ifGivenUp)),
          doneFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Errand() {
        if (doneFd_ >= 0) close(doneFd_);
    }
    Errand(const Errand&) = delete;
    Errand& operator=(const Errand&) = delete;

    // The errands' thread: carries the errand out, and counts it off `outstanding` before
    // its waiter may see it done, so that the waiter finds the thread idle.
    void carryOut(std::atomic<int>& outstanding) {
        run_();
        if (state_.load(std::memory_order_acquire) == GIVEN_UP) {
            if (ifGivenUp_) ifGivenUp_();
            outstanding.fetch_sub(1);
            return;
        }
        outstanding.fetch_sub(1);
        int expected = RUNNING;
        if (state_.compare_exchange_strong(expected, DONE, std::memory_order_acq_rel)) {
            const uint64_t one = 1;
            if (doneFd_ >= 0 && write(doneFd_, &one, sizeof one) < 0) {
                // the waiter still sees DONE when its wait ends
            }
        } else if (ifGivenUp_) {
            ifGivenUp_(); // given up on just now
        }
    }

    // The waiting thread: waits until the errand is done, `dueNs` (CLOCK_MONOTONIC) passes
    // or `stop` (a descriptor, -1 for none) becomes readable. True once it is done.
    bool wait(int64_t dueNs, int stop) {
        for (;;) {
            if (state_.load(std::memory_order_acquire) == DONE) return true;
            const int64_t leftNs = dueNs - monotonicNs();
            if (leftNs <= 0 || stopped(stop)) return false;
            pollfd fds[2] = {{doneFd_, POLLIN, 0}, {stop, POLLIN, 0}};
            // Without its descriptor, the errand's end is looked for every millisecond.
            const int64_t waitNs = doneFd_ >= 0 ? leftNs : std::min<int64_t>(leftNs, 1'000'000);
            const timespec timeout{time_t(waitNs / 1'000'000'000), long(waitNs % 1'000'000'000)};
            ppoll(fds, stop >= 0 ? 2 : 1, &timeout, nullptr);
        }
    }
    // The waiting thread: nobody waits for the errand any more, which goes on alone. False
    // when it was done already.
    bool giveUp() {
        int expected = RUNNING;
        return state_.compare_exchange_strong(expected, GIVEN_UP, std::memory_order_acq_rel);
    }
    // Waits as wait() does, and gives up on the errand when it is not done by then.
    bool await(int64_t dueNs, int stop) { return wait(dueNs, stop) || !giveUp(); }

  private:
    static bool stopped(int fd) {
        pollfd probe{fd, POLLIN, 0};
        return fd >= 0 && poll(&probe, 1, 0) > 0;
    }

    enum { RUNNING, DONE, GIVEN_UP };
    std::function<void()> run_;
    std::function<void()> ifGivenUp_;
    int doneFd_;
    std::atomic<int> state_{RUNNING};
};

// The thread that makes an output's calls to the server, one errand at a time in the
// order given. It blocks every signal, holds nothing of the output's but what its
// errands hold, and is never waited for: a process may end while it is stuck in libjack.
class ServerErrands {
  public:
    ~ServerErrands() {
        if (!shared_) return;
        const std::lock_guard<std::mutex> hold(shared_->lock);
        shared_->quit = true;
        shared_->wake.notify_one();
    }

    // True when no errand is under way or waiting: one that is still under way waits on a
    // server that may never answer, and every call to libjack would wait behind it.
    bool idle() const { return !shared_ || shared_->outstanding.load() == 0; }

    // Hands `run` to the thread (started on first use). Null when no thread can be
    // started: then nothing was run.
    std::shared_ptr<Errand> post(std::function<void()> run,
                                 std::function<void()> ifGivenUp = nullptr) {
        if (!shared_ && !startThread()) return nullptr;
        auto errand = std::make_shared<Errand>(std::move(run), std::move(ifGivenUp));
        const std::lock_guard<std::mutex> hold(shared_->lock);
        shared_->outstanding.fetch_add(1);
        shared_->queue.push_back(errand);
        shared_->wake.notify_one();
        return errand;
    }

  private:
    struct Shared {
        std::mutex lock;
        std::condition_variable wake;
        std::deque<std::shared_ptr<Errand>> queue;
        bool quit = false;
        std::atomic<int> outstanding{0}; // errands posted and not yet carried out
    };

    bool startThread() {
        auto shared = std::make_shared<Shared>();
        sigset_t all;
        sigset_t saved;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &saved); // the thread and libjack's own inherit it
        bool started = true;
        try {
            std::thread(serve, shared).detach();
        } catch (const std::system_error&) {
            started = false;
        }
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
        if (started) shared_ = std::move(shared);
        return started;
    }

    static void serve(std::shared_ptr<Shared> shared) {
        pthread_setname_np(pthread_self(), "sound jack"); // and so are libjack's threads named
        std::unique_lock<std::mutex> hold(shared->lock);
        for (;;) {
            shared->wake.wait(hold, [&] { return shared->quit || !shared->queue.empty(); });
            if (shared->queue.empty()) return; // quit, with nothing left to do
            std::shared_ptr<Errand> errand = std::move(shared->queue.front());
            shared->queue.pop_front();
            hold.unlock();
            errand->carryOut(shared->outstanding);
            errand.reset();
            hold.lock();
        }
    }

    std::shared_ptr<Shared> shared_;
};

// One client of the server, with its ports and everything its callbacks touch. The
// callbacks get the link, never the output: a link whose client never closed stays as
// it is for good, while the output goes on with another.
struct Link {
    jack_client_t* client = nullptr;
    jack_port_t* left = nullptr;
    jack_port_t* right = nullptr;
    jack_port_t* midiIn = nullptr;
    int streamRate = 0; // Hz
    ServerCalls calls;
    std::atomic<bool> portsAppeared{false}; // set by JACK's notification thread
    // JACK's thread only: a cycle's MIDI events, room for as many as its buffer holds.
    std::unique_ptr<MidiEvent[]> events;
    int mostEvents = 0;

    // The errands' thread: the client, its ports and its callbacks, active, its outputs
    // connected to the speakers, rendering silence until the stream is armed. False on
    // failure, with the client left for close().
    bool open(int rate) {
        client = openClient();
        if (client == nullptr) return false;
        left = jack_port_register(client, "left", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        right = jack_port_register(client, "right", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        midiIn =
            jack_port_register(client, MIDI_PORT_NAME, JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        const int serverRate = int(jack_get_sample_rate(client));
        if (left == nullptr || right == nullptr || midiIn == nullptr || serverRate <= 0)
            return false;
        streamRate = rate;
        if (!calls.setServerRate(serverRate, rate)) return false;
        const size_t midiBytes = jack_port_type_get_buffer_size(client, JACK_DEFAULT_MIDI_TYPE);
        mostEvents =
            int(std::clamp<size_t>(midiBytes / LEAST_EVENT_BYTES, FEWEST_EVENTS, MOST_EVENTS));
        events = std::make_unique<MidiEvent[]>(size_t(mostEvents));
        jack_set_process_callback(
            client,
            [](jack_nframes_t frames, void* self) {
                return static_cast<Link*>(self)->process(int(frames));
            },
            this);
        // An xrun is the server's own dropout; how late it came, JACK says.
        jack_set_xrun_callback(
            client,
            [](void* self) {
                auto* link = static_cast<Link*>(self);
                const int64_t lateNs = int64_t(jack_get_xrun_delayed_usecs(link->client)) * 1000;
                link->calls.noteServerDropout(int(framesIn(lateNs, link->streamRate)));
                return 0;
            },
            this);
        jack_set_port_registration_callback(
            client,
            [](jack_port_id_t, int registered, void* self) {
                if (registered != 0) static_cast<Link*>(self)->portsAppeared = true;
            },
            this);
        jack_on_shutdown(
            client, [](void* self) { static_cast<Link*>(self)->calls.fail(); }, this);
        if (jack_activate(client) != 0) return false;
        connectToSpeakers();
        return true;
    }

    // The errands' thread: closes the client, after which no callback comes.
    void close() {
        if (client != nullptr) jack_client_close(client);
        client = nullptr;
    }

    // Connects the two ports to the first two physical playback ports; a single one takes
    // both channels. Where the server has none, the ports stay open.
    void connectToSpeakers() {
        const char** speakers = jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE,
                                               JackPortIsPhysical | JackPortIsInput);
        if (speakers == nullptr) return;
        if (speakers[0] != nullptr) {
            jack_connect(client, jack_port_name(left), speakers[0]);
            jack_connect(client, jack_port_name(right),
                         speakers[1] != nullptr ? speakers[1] : speakers[0]);
        }
        jack_free(speakers);
    }

    // The errands' thread: connects the MIDI input to the sources the user asked for:
    // every physical MIDI source (a keyboard), unless KEYSYNTH_MIDI_SOURCE names one port
    // ("none": no source). A source already connected stays as it is.
    void connectMidiSources() {
        const char* named = std::getenv("KEYSYNTH_MIDI_SOURCE");
        if (named != nullptr && *named != '\0') {
            if (std::strcmp(named, "none") != 0)
                jack_connect(client, named, jack_port_name(midiIn));
            return;
        }
        const char** sources = jack_get_ports(client, nullptr, JACK_DEFAULT_MIDI_TYPE,
                                              JackPortIsPhysical | JackPortIsOutput);
        if (sources == nullptr) return;
        for (const char** source = sources; *source != nullptr; ++source)
            if (!jack_port_connected_to(midiIn, *source))
                jack_connect(client, *source, jack_port_name(midiIn));
        jack_free(sources);
    }

    // JACK's thread: a cycle of `frames` frames of each port, with every MIDI message that
    // came; one that cannot be played (lost on its way into the port, or beyond the room
    // of the cycle) is counted as lost, and answered by all notes off.
    int process(int frames) {
        // libjack cancels this thread as it closes the client, at whatever instruction it
        // runs: never within our cycle, whose frames cannot be unwound. The cancel waits
        // for the cycle's end.
        int cancelState = PTHREAD_CANCEL_ENABLE;
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState);
        const int64_t startNs = calls.beginCycle();
        float* leftOut = static_cast<float*>(jack_port_get_buffer(left, jack_nframes_t(frames)));
        float* rightOut = static_cast<float*>(jack_port_get_buffer(right, jack_nframes_t(frames)));
        void* midi = jack_port_get_buffer(midiIn, jack_nframes_t(frames));
        const int received = int(jack_midi_get_event_count(midi));
        int lost = int(jack_midi_get_lost_event_count(midi));
        int count = 0;
        jack_midi_event_t event{};
        for (int i = 0; i < received; ++i) {
            if (count == mostEvents) {
                lost += received - i;
                break;
            }
            if (jack_midi_event_get(&event, midi, uint32_t(i)) == 0)
                events[size_t(count++)] = MidiEvent{int(event.time), event.buffer, int(event.size)};
            else
                ++lost;
        }
        if (lost > 0)
            if (Renderer* const playing = calls.stream()) playing->noteMidiLost(lost);
        calls.renderCycle(startNs, leftOut, rightOut, frames, events.get(), count);
        pthread_setcancelstate(cancelState, nullptr);
        return 0;
    }
};

class JackOutput final : public Output {
  public:
    ~JackOutput() override { stop(); }

    bool check(const std::string&, int) override {
        if (!errands_.idle()) return false; // the last client is not closed yet
        auto opened = std::make_shared<std::atomic<bool>>(false);
        const std::shared_ptr<Errand> errand = errands_.post([opened] {
            if (jack_client_t* client = openClient()) {
                *opened = true;
                jack_client_close(client);
            }
        });
        return errand != nullptr && errand->await(monotonicNs() + OPEN_NS, -1) && *opened;
    }

    // Opens the client on the errands' thread. After a loss, while the mixer's clock paces
    // the stream between tries, a try waits on the server only briefly, and a client still
    // being opened is taken up by a later try.
    bool start(const std::string&, Renderer& stream) override {
        stop();
        // A stream that has counted no dropout is a new one, whatever its address.
        const bool retrying = &stream == lostStream_ && stream.glitches > 0;
        if (opening_ && opening_->rate != stream.rate()) dropOpening();
        const bool underWay = opening_.has_value();
        if (!underWay) {
            // An earlier call still waits on the server: libjack would hold this one behind it.
            if (!errands_.idle()) return false;
            auto link = std::make_shared<Link>();
            auto opened = std::make_shared<std::atomic<bool>>(false);
            const int rate = stream.rate();
            std::shared_ptr<Errand> errand =
                errands_.post([link, opened, rate] { *opened = link->open(rate); },
                              [link] { link->close(); }); // given up on: nobody plays it
            if (errand == nullptr) return false;
            opening_ = Opening{std::move(errand), std::move(link), std::move(opened), rate};
        }
        const int64_t waitNs = !retrying ? OPEN_NS : underWay ? 0 : TRY_NS;
        if (!opening_->errand->wait(monotonicNs() + waitNs, stream.wakeFd())) {
            if (!retrying || stream.stopping()) dropOpening();
            return false;
        }
        link_ = opening_->link;
        const bool opened = *opening_->opened;
        opening_.reset();
        if (!opened) {
            stop();
            return false;
        }
        Link& link = *link_;
        const int period = int(jack_get_buffer_size(link.client));
        stream.setLayout(period, period);
        link.calls.arm(stream, true); // cycles render the stream from now on
        errands_.post([link = link_] { link->connectMidiSources(); });
        const bool playing = link.calls.waitForFirstCall(
            stream, [&stream](int64_t dueNs) { waitUntil(stream, dueNs); });
        if (!playing) {
            lost_ = link.calls.failed();
            stop();
            return false;
        }
        lostStream_ = nullptr;
        return true;
    }

    bool serve(Renderer& stream, int64_t dueNs) override {
        Link& link = *link_;
        const int period = int(jack_get_buffer_size(link.client));
        if (period != stream.periodFrames) stream.setLayout(period, period);
        jack_latency_range_t range{};
        jack_port_get_latency_range(link.left, JackPlaybackLatency, &range);
        stream.delayFrames = int(double(range.max + jack_nframes_t(period)) / link.calls.ratio());
        if (!link.calls.report(stream, monotonicNs(), dueNs, true)) return lose(stream);
        // A keyboard plugged in; while an earlier errand is under way, in a later round.
        if (errands_.idle() && link.portsAppeared.exchange(false))
            errands_.post([link = link_] { link->connectMidiSources(); });

        waitUntil(stream, dueNs);
        return link.calls.failed() ? lose(stream) : true;
    }

    // Closes the client on the errands' thread: waits for that while the server answers,
    // never for a server found dead.
    void stop() override {
        if (!link_) return;
        link_->calls.disarm(); // whatever comes of the client, it renders the stream no more
        std::shared_ptr<Link> link = std::move(link_);
        const bool lost = lost_;
        const std::shared_ptr<Errand> errand = errands_.post([link, lost] {
            // libjack cancels its real-time thread as it closes a client; one cancelled while
            // it handles its server's loss (it logs, and tells us) leaves libjack's lock of its
            // log held, and the close waits on it for good. It is given time to finish first.
            if (lost) std::this_thread::sleep_for(LOSS_SETTLES);
            link->close();
        });
        if (errand == nullptr)
            link->close(); // no thread to do it: the server answered when it was opened
        else if (!lost_)
            errand->await(monotonicNs() + CLOSE_NS, -1);
        lost_ = false;
    }

    bool carriesMidi() const override { return true; }

  private:
    // A client being opened on the errands' thread for a stream of `rate` Hz.
    struct Opening {
        std::shared_ptr<Errand> errand;
        std::shared_ptr<Link> link;
        std::shared_ptr<std::atomic<bool>> opened;
        int rate;
    };

    // The server is lost: closing its client may wait on it for good.
    bool lose(const Renderer& stream) {
        lost_ = true;
        lostStream_ = &stream;
        return false;
    }

    // Nobody will play the client being opened: it is closed once open.
    void dropOpening() {
        if (!opening_->errand->giveUp()) link_ = opening_->link; // opened already
        opening_.reset();
        stop();
    }

    ServerErrands errands_;
    std::shared_ptr<Link> link_;
    std::optional<Opening> opening_;
    bool lost_ = false;                    // the last serve() found the server lost
    const Renderer* lostStream_ = nullptr; // the stream that lost it, until it plays again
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
