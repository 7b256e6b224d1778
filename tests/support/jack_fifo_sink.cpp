// The recorder of tests/support/jack-null-sink.sh: a JACK client that writes every cycle
// of its two inputs into a FIFO as 16-bit signed little-endian stereo frames.
//
//   jack_fifo_sink FIFO
//
// It joins the server named by JACK_DEFAULT_SERVER as "keysynth_recorder" and connects its
// inputs to keysynth:left and keysynth:right whenever those ports appear. Each cycle is
// recorded, silence until both are connected, so the FIFO runs on at the server's clock.
// A float x becomes lrintf(x * 32768) clamped to 16 bits: a program that plays
// int16 / 32768.0f is recorded bit-exact.
//
// The process thread only fills a ring buffer; the main thread empties it into the FIFO
// with blocking writes. Cycles that find the ring full are lost: they are counted and said
// on stderr as "jack_fifo_sink: dropped N frames", with exit status 3. SIGTERM or SIGINT:
// the rest is written, then the end; so too when the server shuts down.
#include <jack/jack.h>
#include <jack/ringbuffer.h>

#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kClientName = "keysynth_recorder";
constexpr const char* kInputs[2] = {"left", "right"};
constexpr const char* kSources[2] = {"keysynth:left", "keysynth:right"};
constexpr std::size_t kFrameBytes = 4;
constexpr unsigned kRingSeconds = 4;

jack_port_t* inputs[2];
jack_ringbuffer_t* ring;
sem_t wake; // posted by the process thread, the callbacks and the signal handler
std::atomic<bool> inputsReady{false};
std::atomic<bool> portsChanged{true};
std::atomic<bool> serverGone{false};
std::atomic<bool> stopRequested{false};
std::atomic<std::uint64_t> dropped{0};

void putSample(char* out, float x) {
    long v = std::lrintf(x * 32768.0f);
    v = std::clamp(v, -32768L, 32767L);
    auto bits = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
    out[0] = static_cast<char>(bits & 0xff);
    out[1] = static_cast<char>(bits >> 8);
}

int process(jack_nframes_t frames, void*) {
    if (!inputsReady.load(std::memory_order_acquire)) return 0;
    auto* left = static_cast<const float*>(jack_port_get_buffer(inputs[0], frames));
    auto* right = static_cast<const float*>(jack_port_get_buffer(inputs[1], frames));
    // The two connections land in different cycles: until both have, a cycle is silence,
    // so that no frame holds one channel of the program's sound.
    bool both = jack_port_connected(inputs[0]) && jack_port_connected(inputs[1]);
    if (jack_ringbuffer_write_space(ring) < frames * kFrameBytes) {
        dropped.fetch_add(frames, std::memory_order_relaxed);
    } else {
        constexpr jack_nframes_t kChunk = 256;
        char block[kChunk * kFrameBytes];
        for (jack_nframes_t done = 0; done < frames;) {
            jack_nframes_t n = std::min(frames - done, kChunk);
            for (jack_nframes_t i = 0; i < n; ++i) {
                putSample(block + i * kFrameBytes, both ? left[done + i] : 0.0f);
                putSample(block + i * kFrameBytes + 2, both ? right[done + i] : 0.0f);
            }
            jack_ringbuffer_write(ring, block, n * kFrameBytes);
            done += n;
        }
    }
    sem_post(&wake);
    return 0;
}

// No server calls from a notification: the main thread connects.
void onPortRegistration(jack_port_id_t, int, void*) {
    portsChanged = true;
    sem_post(&wake);
}

void onShutdown(void*) {
    serverGone = true;
    sem_post(&wake);
}

void onSignal(int) {
    stopRequested = true;
    sem_post(&wake);
}

// Connects each input to its source if the source exists; false when one could not be.
bool connectSources(jack_client_t* client) {
    bool ok = true;
    for (int i = 0; i < 2; ++i) {
        if (!jack_port_by_name(client, kSources[i]) ||
            jack_port_connected_to(inputs[i], kSources[i]))
            continue;
        int error = jack_connect(client, kSources[i], jack_port_name(inputs[i]));
        if (error != 0 && error != EEXIST) ok = false;
    }
    return ok;
}

// Writes every whole frame in the ring into the FIFO; false on a write error.
bool drain(int fd) {
    static char buffer[1 << 16];
    for (;;) {
        std::size_t bytes = std::min(jack_ringbuffer_read_space(ring), sizeof buffer);
        bytes -= bytes % kFrameBytes;
        if (bytes == 0) return true;
        jack_ringbuffer_read(ring, buffer, bytes);
        for (std::size_t done = 0; done < bytes;) {
            ssize_t n = write(fd, buffer + done, bytes - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                std::fprintf(stderr, "jack_fifo_sink: write: %s\n", std::strerror(errno));
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
    }
}

timespec after(long nanoseconds) {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    t.tv_nsec += nanoseconds;
    t.tv_sec += t.tv_nsec / 1000000000L;
    t.tv_nsec %= 1000000000L;
    return t;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: jack_fifo_sink FIFO\n");
        return 2;
    }
    // The reader holds the FIFO open, so this open does not wait.
    int fd = open(argv[1], O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "jack_fifo_sink: %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    sem_init(&wake, 0, 0);
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    jack_status_t status{};
    jack_client_t* client =
        jack_client_open(kClientName, JackOptions(JackNoStartServer | JackUseExactName), &status);
    if (!client) {
        std::fprintf(stderr, "jack_fifo_sink: no JACK server (status 0x%x)\n",
                     static_cast<unsigned>(status));
        return 1;
    }
    ring = jack_ringbuffer_create(jack_get_sample_rate(client) * kFrameBytes * kRingSeconds);
    jack_ringbuffer_mlock(ring);
    jack_set_process_callback(client, process, nullptr);
    jack_set_port_registration_callback(client, onPortRegistration, nullptr);
    jack_on_shutdown(client, onShutdown, nullptr);
    if (jack_activate(client) != 0) {
        std::fprintf(stderr, "jack_fifo_sink: cannot activate\n");
        return 1;
    }
    // Registered once active, so that whoever sees the ports knows that every cycle from then
    // on is recorded.
    for (int i = 0; i < 2; ++i) {
        inputs[i] = jack_port_register(client, kInputs[i], JACK_DEFAULT_AUDIO_TYPE,
                                       JackPortIsInput | JackPortIsTerminal, 0);
        if (!inputs[i]) {
            std::fprintf(stderr, "jack_fifo_sink: cannot register port %s\n", kInputs[i]);
            return 1;
        }
    }
    inputsReady.store(true, std::memory_order_release);

    bool ok = true;
    bool retry = false;
    std::chrono::steady_clock::time_point retryAt;
    while (ok && !stopRequested && !serverGone) {
        timespec deadline = after(100000000L);
        while (sem_timedwait(&wake, &deadline) != 0 && errno == EINTR && !stopRequested) {
        }
        ok = drain(fd);
        // The ports of a client not yet active cannot be connected: those are tried again
        // at its activation, which announces them, and every 50 ms.
        auto now = std::chrono::steady_clock::now();
        if (portsChanged.exchange(false) || (retry && now >= retryAt)) {
            retry = !connectSources(client);
            retryAt = now + std::chrono::milliseconds(50);
        }
    }
    if (!serverGone) jack_deactivate(client);
    if (ok) ok = drain(fd);
    jack_client_close(client);
    close(fd);
    std::uint64_t lost = dropped.load();
    if (lost > 0) {
        std::fprintf(stderr, "jack_fifo_sink: dropped %llu frames\n",
                     static_cast<unsigned long long>(lost));
        return 3;
    }
    return ok ? 0 : 1;
}
