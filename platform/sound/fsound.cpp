// The sound library's functions and state. Everything here runs on the caller's
// (main) thread except mix(), the mixer thread's loop.

#include "platform/sound/fsound.h"

#include "platform/sound/fsound_exit.h"
#include "platform/sound/output.hpp"
#include "platform/sound/sequencer_input.hpp"
#include "platform/sound/sound_stats.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

struct FSOUND_STREAM {
    FSOUND_STREAM(FSOUND_STREAMCALLBACK callback, void* userData, int frames, int rate)
        : renderer(this, callback, userData, frames, rate) {}
    sound::Renderer renderer; // the stream as its outputs see it
};

namespace {

constexpr float VERSION = 3.74f;
constexpr unsigned int REQUIRED_MODE = FSOUND_16BITS | FSOUND_STEREO | FSOUND_SIGNED;
constexpr int MAX_STREAM_BYTES = 1 << 24; // 16 MiB, over a minute and a half at 44100 Hz
constexpr int MIN_RATE = 8000;            // Hz
constexpr int MAX_RATE = 192000;          // Hz
constexpr int MIXER_PRIORITY = 10;        // SCHED_FIFO: above every ordinary thread

constexpr int64_t RETRY_NS = 500'000'000;    // a lost device is tried again this often
constexpr int64_t PREFER_NS = 3'000'000'000; // and alone, with the better routes, this long
// The mixer looks at its output at least this often (ns); a round that ends later than
// that by more than LATE_NS saw the machine or the callback stall.
constexpr int64_t ROUND_NS = 4'000'000;
constexpr int64_t LATE_NS = 2'000'000;

// One way to play a driver: an output and the name of a device of its.
struct Route {
    sound::Output* output;
    std::string device;
};

// A driver of the menu: its name, and the routes tried in order until one opens.
struct Driver {
    std::string name;
    std::vector<Route> routes;
};

// Blocks every signal in the calling thread while it lives, so that the threads started
// meanwhile (the mixer, a sound server client's own) leave signals to the main thread.
class SignalsBlocked {
  public:
    SignalsBlocked() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &saved_);
    }
    ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

  private:
    sigset_t saved_;
};

struct Library {
    int outputType = FSOUND_OUTPUT_ALSA;
    int driver = 0;
    bool initialised = false;
    int channels = 0; // software channels asked for at init
    Shared<int> lastError = FSOUND_ERR_NONE;
    std::unique_ptr<sound::Output> alsa = sound::makeAlsaOutput();
    std::unique_ptr<sound::Output> pulse = sound::makePulseOutput();
    std::unique_ptr<sound::Output> pipeWire = sound::makePipeWireOutput();
    std::unique_ptr<sound::Output> jack = sound::makeJackOutput();
    std::unique_ptr<sound::Output> noSound = sound::makeNoSoundOutput();
    // Paces the stream while its device is lost.
    std::unique_ptr<sound::Output> clock = sound::makeNoSoundOutput(false);
    std::vector<Driver> linuxDrivers; // listed on first use, then kept
    bool linuxListed = false;
    std::vector<Driver> noSoundDrivers{Driver{"NoSound", {Route{noSound.get(), ""}}}};
    const Driver* chosen = nullptr; // the driver FSOUND_Init checked; streams play on it
    std::vector<std::unique_ptr<FSOUND_STREAM>> streams;
    FSOUND_STREAM* playing = nullptr;
    FSOUND_STREAM* lastPlayed = nullptr; // until it is closed; its figures are then kept
    std::thread mixer;
    SoundStats lastStats{}; // of the last stream played, once it is closed

    // The drivers of the output type in force. Under ALSA: "default" first, which plays
    // through the desktop's sound server natively whenever one answers (PipeWire, then
    // PulseAudio) and through ALSA's default device otherwise; then the server's sinks;
    // then a JACK server, when one answers; then ALSA's real outputs.
    const std::vector<Driver>& drivers() {
        if (outputType == FSOUND_OUTPUT_NOSOUND) return noSoundDrivers;
        if (!linuxListed) {
            const SignalsBlocked quiet; // PipeWire's and JACK's clients start threads
            linuxDrivers.push_back(Driver{
                "default",
                {Route{pipeWire.get(), ""}, Route{pulse.get(), ""}, Route{alsa.get(), "default"}}});
            // PipeWire's sinks are also PulseAudio's, through its pulse server.
            std::vector<sound::Device> sinks = sound::listPipeWireSinks();
            const bool native = !sinks.empty();
            if (!native) sinks = sound::listServerSinks();
            for (const sound::Device& sink : sinks) {
                Driver driver{sink.shown, {}};
                if (native) driver.routes.push_back(Route{pipeWire.get(), sink.id});
                driver.routes.push_back(Route{pulse.get(), sink.id});
                linuxDrivers.push_back(driver);
            }
            const std::string jackServer = sound::jackServerName();
            if (!jackServer.empty())
                linuxDrivers.push_back(
                    Driver{"JACK (server \"" + jackServer + "\")", {Route{jack.get(), ""}}});
            for (const sound::Device& pcm : sound::listAlsaDevices())
                linuxDrivers.push_back(Driver{pcm.shown, {Route{alsa.get(), pcm.id}}});
            linuxListed = true;
        }
        return linuxDrivers;
    }

    FSOUND_STREAM* find(const FSOUND_STREAM* stream) const {
        for (const auto& known : streams)
            if (known.get() == stream) return known.get();
        return nullptr;
    }
};

// Never destroyed: the mixer thread may still run while the process exits.
Library& lib() {
    static Library* const library = new Library;
    return *library;
}

SoundStats statsOf(const sound::Renderer& stream) {
    return SoundStats{
        stream.glitches,     stream.freezes,     stream.queueFrames, stream.longestQueueFrames,
        stream.periodFrames, stream.delayFrames, stream.midiLost};
}

// Records `code` as the last failure and hands back `result`.
template <typename T> T fail(int code, T result) {
    lib().lastError = code;
    return result;
}

// Mixer thread: one line on stderr, without allocating. Standard output is the program's.
void say(const char* line) {
    const ssize_t written = write(STDERR_FILENO, line, std::char_traits<char>::length(line));
    (void)written; // nothing to do about a closed stderr
}

// Mixer thread: starts the first of `driver`'s routes that opens, among the first `tried`
// (all by default), or returns null; `opened` is its place in the list. A stream that
// takes MIDI gets it from the route's server where the route carries it, and from
// `sequencer` otherwise.
sound::Output* openRoute(const Driver& driver, sound::Renderer& stream,
                         sound::SequencerInput& sequencer, size_t& opened,
                         size_t tried = SIZE_MAX) {
    for (opened = 0; opened < std::min(tried, driver.routes.size()); ++opened) {
        const Route& route = driver.routes[opened];
        if (!route.output->start(route.device, stream)) continue;
        if (stream.takesMidi() && !route.output->carriesMidi()) {
            sequencer.start(stream.stampedMidi);
        } else if (sequencer.listening()) {
            sequencer.stop(); // its keys' note-offs now come, if at all, by the new route
            stream.endMidiRoute();
        }
        return route.output;
    }
    return nullptr;
}

// The mixer thread: opens the driver's device at its own priority and tells `started`
// whether it could, then serves it round after round until the stream is told to stop:
// a device it drives gets a block of the callback's whenever it has room, one whose
// server calls back has its client's loop run. A round that ends late saw a stall,
// which the stream learns from. When the device or its server is lost, the clock paces
// the callback as the NoSound output does, so notes go on starting and ending, and the
// driver is tried again every RETRY_NS. The device is closed here, before the end.
void mix(FSOUND_STREAM* handle, const Driver* driver, std::promise<bool> started) {
    pthread_setname_np(pthread_self(), "sound mixer"); // as ps and /proc show it
    sched_param param{};
    param.sched_priority = MIXER_PRIORITY;
    // Refused without the privilege; the thread then runs at normal priority.
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    sound::Renderer& stream = handle->renderer;
    sound::SequencerInput sequencer; // MIDI for a route whose server carries none
    size_t route = 0;                // the device's place among the driver's routes
    sound::Output* device = openRoute(*driver, stream, sequencer, route);
    started.set_value(device != nullptr);
    if (device == nullptr) return;
    sound::Output& clock = *lib().clock;
    bool lost = false;
    int64_t retryNs = 0;
    int64_t lostNs = 0;
    while (!stream.stopping()) {
        if (lost && sound::monotonicNs() >= retryNs) {
            // A server that restarts is back within PREFER_NS: until then only its route, and
            // the better ones, are tried, so that a lesser route (the same server's pulse
            // side, say) does not keep the stream from it for good.
            const bool waitsForServer = sound::monotonicNs() - lostNs < PREFER_NS;
            const size_t lostRoute = route;
            if (sound::Output* found = openRoute(*driver, stream, sequencer, route,
                                                 waitsForServer ? lostRoute + 1 : SIZE_MAX)) {
                clock.stop();
                device = found;
                lost = false;
                say("keysynth: the sound is back\n");
            } else {
                route = lostRoute;
                retryNs = sound::monotonicNs() + RETRY_NS;
            }
        }
        const int64_t roundNs = sound::monotonicNs();
        const bool ok = (lost ? clock : *device).serve(stream, roundNs + ROUND_NS);
        // The stall began somewhere in the round: all of it counts, to be safe.
        const int64_t now = sound::monotonicNs();
        const bool excused = stream.takeExcuse();
        if (now - roundNs > ROUND_NS + LATE_NS && !excused)
            stream.noteStall(sound::framesIn(now - roundNs, stream.rate()), now);
        if (!ok && !lost) {
            device->stop();
            if (device->carriesMidi()) stream.endMidiRoute(); // its note-offs cannot come
            stream.noteGlitch(0, now);
            clock.start("", stream);
            lost = true;
            retryNs = now + RETRY_NS;
            lostNs = now;
            say("keysynth: the sound device is lost; trying it again\n");
        }
    }
    (lost ? clock : *device).stop();
    if (!lost && device->carriesMidi()) stream.endMidiRoute();
}

// Stops and joins the mixer thread, which closes its device. False on the mixer thread
// itself, which cannot wait for its own end.
bool stopMixer(Library& library) {
    if (!library.mixer.joinable()) return true;
    library.playing->renderer.requestStop();
    if (library.mixer.get_id() == std::this_thread::get_id()) return false;
    library.mixer.join();
    library.playing = nullptr;
    return true;
}

} // namespace

void FSOUND_StopAtExit() {
    stopMixer(lib());
}

float FSOUND_GetVersion() {
    return VERSION;
}

signed char FSOUND_SetOutput(int outputType) {
    Library& library = lib();
    if (library.initialised) return fail(FSOUND_ERR_BUSY, 0);
    if (outputType != FSOUND_OUTPUT_ALSA && outputType != FSOUND_OUTPUT_NOSOUND)
        return fail(FSOUND_ERR_INVALID_PARAM, 0);
    if (outputType != library.outputType) library.driver = 0;
    library.outputType = outputType;
    return 1;
}

int FSOUND_GetOutput() {
    return lib().outputType;
}

int FSOUND_GetNumDrivers() {
    return int(lib().drivers().size());
}

const char* FSOUND_GetDriverName(int driver) {
    const auto& drivers = lib().drivers();
    if (driver < 0 || driver >= int(drivers.size()))
        return fail<const char*>(FSOUND_ERR_INVALID_PARAM, nullptr);
    return drivers[driver].name.c_str();
}

signed char FSOUND_SetDriver(int driver) {
    Library& library = lib();
    if (library.initialised) return fail(FSOUND_ERR_BUSY, 0);
    if (driver < 0 || driver >= FSOUND_GetNumDrivers()) return fail(FSOUND_ERR_INVALID_PARAM, 0);
    library.driver = driver;
    return 1;
}

signed char FSOUND_Init(int mixRate, int maxSoftwareChannels, unsigned int) {
    Library& library = lib();
    if (library.initialised) return fail(FSOUND_ERR_BUSY, 0);
    if (mixRate < MIN_RATE || mixRate > MAX_RATE || maxSoftwareChannels < 0)
        return fail(FSOUND_ERR_INVALID_PARAM, 0);
    const std::vector<Driver>& drivers = library.drivers();
    if (library.driver >= int(drivers.size())) return fail(FSOUND_ERR_INIT, 0);
    const Driver& driver = drivers[library.driver];
    const SignalsBlocked quiet; // a sound server client may start a thread of its own
    if (std::none_of(driver.routes.begin(), driver.routes.end(), [mixRate](const Route& route) {
            return route.output->check(route.device, mixRate);
        }))
        return fail(FSOUND_ERR_INIT, 0);
    library.chosen = &driver;
    library.channels = maxSoftwareChannels;
    library.initialised = true;
    return 1;
}

int FSOUND_GetError() {
    return lib().lastError;
}

FSOUND_STREAM* FSOUND_Stream_Create(FSOUND_STREAMCALLBACK callback, int length, unsigned int mode,
                                    int sampleRate, void* userData) {
    Library& library = lib();
    if (!library.initialised) return fail<FSOUND_STREAM*>(FSOUND_ERR_UNINITIALIZED, nullptr);
    if (callback == nullptr || length < sound::FRAME_BYTES || length > MAX_STREAM_BYTES ||
        length % sound::FRAME_BYTES != 0 || (mode & REQUIRED_MODE) != REQUIRED_MODE ||
        sampleRate < MIN_RATE || sampleRate > MAX_RATE)
        return fail<FSOUND_STREAM*>(FSOUND_ERR_INVALID_PARAM, nullptr);
    std::unique_ptr<FSOUND_STREAM> stream(new (std::nothrow) FSOUND_STREAM(
        callback, userData, length / sound::FRAME_BYTES, sampleRate));
    if (!stream || stream->renderer.block() == nullptr || stream->renderer.wakeFd() < 0)
        return fail<FSOUND_STREAM*>(FSOUND_ERR_MEMORY, nullptr);
    try {
        library.streams.push_back(std::move(stream));
    } catch (const std::bad_alloc&) {
        return fail<FSOUND_STREAM*>(FSOUND_ERR_MEMORY, nullptr);
    }
    return library.streams.back().get();
}

int FSOUND_Stream_Play(int channel, FSOUND_STREAM* stream) {
    Library& library = lib();
    if (!library.initialised) return fail(FSOUND_ERR_UNINITIALIZED, -1);
    // -1 lets the library choose the channel.
    if (library.find(stream) == nullptr || channel < -1 || channel >= library.channels)
        return fail(FSOUND_ERR_INVALID_PARAM, -1);
    if (library.playing != nullptr) return fail(FSOUND_ERR_ALLOCATED, -1);
    stream->renderer.rearm();
    library.lastPlayed = stream;
    try {
        std::promise<bool> started;
        std::future<bool> ready = started.get_future();
        const SignalsBlocked quiet; // the mixer thread starts with every signal blocked
        library.mixer = std::thread(mix, stream, library.chosen, std::move(started));
        if (!ready.get()) {
            library.mixer.join();
            return fail(FSOUND_ERR_PLAY, -1);
        }
    } catch (const std::system_error&) {
        return fail(FSOUND_ERR_PLAY, -1);
    }
    library.playing = stream;
    return channel < 0 ? 0 : channel;
}

signed char FSOUND_Stream_SetMidiCallback(FSOUND_STREAM* stream, FSOUND_MIDICALLBACK callback,
                                          void* userData) {
    Library& library = lib();
    FSOUND_STREAM* known = library.find(stream);
    if (known == nullptr) return fail(FSOUND_ERR_INVALID_PARAM, 0);
    if (known == library.playing) return fail(FSOUND_ERR_BUSY, 0);
    known->renderer.setMidi(callback, userData);
    return 1;
}

int FSOUND_Stream_GetBufferOffset(FSOUND_STREAM* stream) {
    return stream != nullptr ? stream->renderer.bufferOffset() : 0;
}

signed char FSOUND_Stream_Close(FSOUND_STREAM* stream) {
    Library& library = lib();
    FSOUND_STREAM* known = library.find(stream);
    if (known == nullptr) return fail(FSOUND_ERR_INVALID_PARAM, 0);
    if (known == library.playing && !stopMixer(library)) return fail(FSOUND_ERR_INVALID_PARAM, 0);
    if (known == library.lastPlayed) {
        library.lastStats = statsOf(known->renderer);
        library.lastPlayed = nullptr; // a new stream may come at the same address
    }
    std::erase_if(library.streams, [known](const auto& each) { return each.get() == known; });
    return 1;
}

void FSOUND_Close() {
    Library& library = lib();
    if (!library.initialised) return void(fail(FSOUND_ERR_UNINITIALIZED, 0));
    if (!stopMixer(library)) return void(fail(FSOUND_ERR_INVALID_PARAM, 0));
    if (library.lastPlayed != nullptr) library.lastStats = statsOf(library.lastPlayed->renderer);
    library.lastPlayed = nullptr;
    library.streams.clear();
    library.chosen = nullptr;
    library.initialised = false;
}

SoundStats FSOUND_GetStats() {
    Library& library = lib();
    return library.lastPlayed != nullptr ? statsOf(library.lastPlayed->renderer)
                                         : library.lastStats;
}
