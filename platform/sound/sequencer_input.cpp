#include "platform/sound/sequencer_input.hpp"

#include "platform/sound/output.hpp"

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace sound {
namespace {

constexpr int MOST_DESCRIPTORS = 8; // of the sequencer's

// One line on stderr; standard output is the program's.
void say(const char* line) {
    const ssize_t written = write(STDERR_FILENO, line, std::strlen(line));
    (void)written; // nothing to do about a closed stderr
}

} // namespace

void SequencerInput::start(StampedMidi& into) {
    if (thread_.joinable()) return;
    into_ = &into;
    const char* trace = std::getenv("KEYSYNTH_MIDI_TRACE");
    trace_ = trace != nullptr && std::strcmp(trace, "1") == 0;
    const char* asked = std::getenv("KEYSYNTH_MIDI_SOURCE");
    const std::string source = asked != nullptr ? asked : "";
    const bool path = !source.empty() && source[0] == '/';
    if (path) openDevice(source);
    openSequencer(path ? "none" : source);
    if (seq_ == nullptr && device_ < 0) return;
    stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    try {
        if (stopFd_ >= 0) thread_ = std::thread(&SequencerInput::run, this);
    } catch (const std::system_error&) {
    }
    if (!thread_.joinable()) stop();
}

void SequencerInput::stop() {
    if (thread_.joinable()) {
        const uint64_t one = 1;
        const ssize_t written = write(stopFd_, &one, sizeof one);
        (void)written; // a counter at its limit is readable already
        thread_.join();
    }
    if (stopFd_ >= 0) close(stopFd_);
    stopFd_ = -1;
    if (device_ >= 0) close(device_);
    device_ = -1;
    closeSequencer();
}

void SequencerInput::closeSequencer() {
    if (decoder_ != nullptr) snd_midi_event_free(decoder_);
    decoder_ = nullptr;
    if (seq_ != nullptr) snd_seq_close(seq_);
    seq_ = nullptr;
    port_ = -1;
}

// A port "keysynth:midi_in" that any source may connect to, told of every port that
// appears; then connected to the sources asked for: "none", a name or an address as
// aconnect takes it, or every hardware source when empty.
bool SequencerInput::openSequencer(const std::string& source) {
    if (snd_seq_open(&seq_, "default", SND_SEQ_OPEN_INPUT, SND_SEQ_NONBLOCK) < 0) {
        seq_ = nullptr; // no sequencer on this machine
        return false;
    }
    snd_seq_set_client_name(seq_, CLIENT_NAME);
    port_ = snd_seq_create_simple_port(
        seq_, MIDI_PORT_NAME, SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
        SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    if (port_ < 0 || snd_midi_event_new(64, &decoder_) < 0) {
        closeSequencer(); // a raw device opened meanwhile stays
        return false;
    }
    snd_midi_event_no_status(decoder_, 1); // every message whole, with its status byte
    snd_seq_connect_from(seq_, port_, SND_SEQ_CLIENT_SYSTEM, SND_SEQ_PORT_SYSTEM_ANNOUNCE);
    connectsAll_ = source.empty();
    named_ = source == "none" ? "" : source;
    if (connectsAll_) {
        snd_seq_client_info_t* client = nullptr;
        snd_seq_port_info_t* port = nullptr;
        snd_seq_client_info_alloca(&client);
        snd_seq_port_info_alloca(&port);
        snd_seq_client_info_set_client(client, -1);
        while (snd_seq_query_next_client(seq_, client) >= 0) {
            snd_seq_port_info_set_client(port, snd_seq_client_info_get_client(client));
            snd_seq_port_info_set_port(port, -1);
            while (snd_seq_query_next_port(seq_, port) >= 0)
                connectIfSource(port);
        }
    }
    connectNamed();
    return true;
}

void SequencerInput::connectIfSource(const snd_seq_port_info_t* port) {
    const unsigned readable = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
    const int client = snd_seq_port_info_get_client(port);
    if (!connectsAll_ || client == SND_SEQ_CLIENT_SYSTEM || client == snd_seq_client_id(seq_) ||
        (snd_seq_port_info_get_capability(port) & readable) != readable ||
        (snd_seq_port_info_get_type(port) & SND_SEQ_PORT_TYPE_HARDWARE) == 0)
        return;
    snd_seq_connect_from(seq_, port_, client, snd_seq_port_info_get_port(port));
}

// The source named, once it is there; connecting twice does nothing.
void SequencerInput::connectNamed() {
    snd_seq_addr_t address{};
    if (!named_.empty() && snd_seq_parse_address(seq_, &address, named_.c_str()) >= 0)
        snd_seq_connect_from(seq_, port_, address.client, address.port);
}

// A raw MIDI device (/dev/midi1, /dev/snd/midiC1D0) or a FIFO: its bytes as they come. A
// FIFO is opened for writing too, so that it never reads as ended between two writers.
bool SequencerInput::openDevice(const std::string& path) {
    struct stat status {};
    const bool fifo = stat(path.c_str(), &status) == 0 && S_ISFIFO(status.st_mode);
    device_ = open(path.c_str(), (fifo ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC);
    if (device_ >= 0) return true;
    char line[512];
    std::snprintf(line, sizeof line, "keysynth: cannot read MIDI from %s: %s\n", path.c_str(),
                  std::strerror(errno));
    say(line);
    return false;
}

void SequencerInput::run() {
    pthread_setname_np(pthread_self(), "midi in"); // as ps and /proc show it
    sched_param param{};
    param.sched_priority = PRIORITY;
    // Refused without the privilege; the thread then runs at normal priority.
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    for (;;) {
        pollfd fds[MOST_DESCRIPTORS + 2];
        int count = 0;
        if (device_ >= 0) fds[count++] = pollfd{device_, POLLIN, 0};
        if (seq_ != nullptr) {
            const int sequencer =
                snd_seq_poll_descriptors(seq_, fds + count, MOST_DESCRIPTORS, POLLIN);
            count += std::max(sequencer, 0);
        }
        fds[count] = pollfd{stopFd_, POLLIN, 0};
        if (poll(fds, nfds_t(count + 1), -1) < 0 && errno != EINTR) return;
        const int64_t ns = monotonicNs(); // when what is readable now came, near enough
        if (fds[count].revents != 0) return;
        if (device_ >= 0) readDevice(ns);
        if (seq_ != nullptr) readSequencer(ns);
    }
}

void SequencerInput::take(int64_t ns, const std::uint8_t* bytes, int size, MidiParser& parser) {
    for (int i = 0; i < size; ++i) {
        MidiMessage message{};
        if (!parser.feed(bytes[i], message)) continue;
        const int length = midiMessageLength(message.status);
        const std::uint8_t whole[3] = {message.status, message.data1, message.data2};
        into_->arrive(ns, whole, length);
    }
    if (!trace_) return;
    char line[64 + 3 * 256];
    int length = std::snprintf(
        line, 64, "keysynth: MIDI in at %lld.%09lld:", static_cast<long long>(ns / 1'000'000'000),
        static_cast<long long>(ns % 1'000'000'000));
    for (int i = 0; i < size && i < 256; ++i)
        length += std::snprintf(line + length, 4, " %02x", bytes[i]);
    line[length] = '\n';
    line[length + 1] = '\0';
    say(line);
}

void SequencerInput::readDevice(int64_t ns) {
    for (;;) {
        std::uint8_t bytes[256];
        const ssize_t got = read(device_, bytes, sizeof bytes);
        if (got > 0) {
            take(ns, bytes, int(got), deviceParser_);
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
        close(device_); // unplugged: nothing more will come, a held key's note-off neither
        device_ = -1;
        into_->lost();
        say("keysynth: the MIDI device has gone\n");
        return;
    }
}

void SequencerInput::readSequencer(int64_t ns) {
    snd_seq_port_info_t* port = nullptr;
    snd_seq_port_info_alloca(&port);
    snd_seq_event_t* event = nullptr;
    // Until none is left, or some were lost to an overrun of the sequencer's buffer.
    for (;;) {
        const int left = snd_seq_event_input(seq_, &event);
        if (left == -ENOSPC) into_->lost(); // a note-off may have been among them
        if (left < 0 || event == nullptr) return;
        if (event->type == SND_SEQ_EVENT_PORT_START) { // a keyboard plugged in
            if (snd_seq_get_any_port_info(seq_, event->data.addr.client, event->data.addr.port,
                                          port) >= 0)
                connectIfSource(port);
            connectNamed();
            continue;
        }
        std::uint8_t bytes[16];
        const long size = snd_midi_event_decode(decoder_, bytes, sizeof bytes, event);
        if (size > 0) take(ns, bytes, int(size), sequencerParser_);
    }
}

} // namespace sound
