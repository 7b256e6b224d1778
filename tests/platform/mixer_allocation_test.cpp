// The threads that render, with the program's own fillStream and playMidi as the stream's
// callbacks, while a player's MIDI keeps coming: once it plays, the library's mixer thread
// on the NoSound output (MIDI from a FIFO read as a raw MIDI device) allocates nothing at
// all, and a sound server's real-time thread (the driver KEYSYNTH_TEST_DRIVER names, run
// inside a test bed of tests/support, MIDI from the source KEYSYNTH_TEST_MIDI names)
// allocates nothing, locks no mutex and prints nothing, from one cycle to the next.

#include "audio/fill_stream.hpp"
#include "audio/globals.hpp"
#include "audio/midi_in.hpp"
#include "audio/sound_setup.hpp"
#include "engine/mix_rate.hpp"
#include "engine/patch.hpp"
#include "platform/sound/fsound.h"
#include "platform/sound/sound_stats.h"
#include "tests/platform/allocation_counter.hpp"
#include "tests/platform/driver_named.hpp"

#include <SDL.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// What the stream's callbacks did, counted by the rendering thread.
std::atomic<long> framesRendered{0};
std::atomic<int> bendsHeard{0}; // pitch bends after which the carriers were bent

// The program's callbacks, marking the thread that calls them as one to watch.
signed char fillStreamWatched(FSOUND_STREAM* stream, void* buffer, int length, void* userData) {
    countedOnThisThread = true;
    const signed char filled = fillStream(stream, buffer, length, userData);
    framesRendered.fetch_add(length / 4, std::memory_order_relaxed);
    return filled;
}

void playMidiWatched(FSOUND_STREAM* stream, const unsigned char* bytes, int size, void* userData) {
    countedOnThisThread = true;
    playMidi(stream, bytes, size, userData);
    if (size == 3 && (bytes[0] & 0xF0) == 0xE0 && gSynth->bend != 1.0f)
        bendsHeard.fetch_add(1, std::memory_order_relaxed);
}

// Waits (up to 10 s) until the stream has rendered `frames` frames, calling `meanwhile`
// every 2 ms or so.
template <typename Step> bool renderUntil(long frames, Step meanwhile) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (framesRendered < frames) {
        if (std::chrono::steady_clock::now() > until) return false;
        meanwhile();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}
bool renderUntil(long frames) {
    return renderUntil(frames, [] {});
}

// The n-th message of a player's round: a key pressed, the wheel moved off the centre,
// a knob (the phase modulator's depth), the pedal down, the key released under it, the
// pedal up, a program change.
struct Message {
    unsigned char bytes[3];
    int size = 3;
};
Message playerMessage(int n) {
    const auto byte = [](int value) { return static_cast<unsigned char>(value & 0x7F); };
    const int key = 57 + n / 7 % 24;
    const int bend = 0x2000 + 256 + n % 4096;
    const Message round[7] = {{{0x90, byte(key), 100}},   {{0xE0, byte(bend), byte(bend >> 7)}},
                              {{0xB0, 77, byte(n)}},      {{0xB0, 64, 127}},
                              {{0x80, byte(key), 0}},     {{0xB0, 64, 0}},
                              {{0xC0, byte(n % 2), 0}, 2}};
    return round[n % 7];
}

// The counter itself: each of malloc, calloc and realloc counts on a thread of its own
// (a sanitizer may count more, for its own bookkeeping), none on the test's thread.
TEST(AllocationCounter, CountsMallocCallocAndReallocOnOtherThreads) {
    allocationsIgnoredOnThisThread = true;
    countingAllocations = true;
    int counted[3] = {};
    std::thread([&counted] {
        int before = countedAllocations;
        void* volatile memory = std::malloc(16); // volatile: the calls cannot be left out
        counted[0] = countedAllocations - before;
        before = countedAllocations;
        memory = std::realloc(memory, 64);
        counted[1] = countedAllocations - before;
        before = countedAllocations;
        void* volatile zeroed = std::calloc(4, 4);
        counted[2] = countedAllocations - before;
        std::free(zeroed);
        std::free(memory);
    }).join();
    const int before = countedAllocations;
    void* volatile own = std::malloc(16);
    std::free(own);
    const int countedOnOwnThread = countedAllocations - before;
    countingAllocations = false;
    EXPECT_GE(counted[0], 1) << "malloc";
    EXPECT_GE(counted[1], 1) << "realloc";
    EXPECT_GE(counted[2], 1) << "calloc";
    EXPECT_EQ(countedOnOwnThread, 0);
}

// The default patch with its modulators moving (every sine taken) and a note in its
// decay, the window's 640 x 800 surface cleared on every block.
void setUpProgram() {
    gInstrument = new Instrument; // never freed, as in the program
    gSynth = &gInstrument->synth;
    pointAtFirstVoice();
    Voice& voice0 = gSynth->voices[0];
    const float lfoHz[] = {5.0f, 3.0f, 0.5f};
    for (int j = 0; j < 3; ++j) {
        voice0.mods[j]->freq = lfoHz[j];
        voice0.mods[j]->ampl = 0.1f;
    }
    gVca = &gInstrument->vca;
    gVca->decay = 1e6f;                    // outlasts the test
    Patch sound = Patch::of(*gInstrument); // the programs keep the note sounding
    gInstrument->setProgram(0, sound.values);
    sound.values[LFO2_AMPLITUDE] = 0.2f;
    gInstrument->setProgram(1, sound.values);
    gVca->trig();
    gScreen =
        SDL_CreateRGBSurface(SDL_SWSURFACE, 640, 800, 32, 0x00FF0000, 0x0000FF00, 0x000000FF, 0);
    ASSERT_NE(gScreen, nullptr) << SDL_GetError();
    framesRendered = 0;
    bendsHeard = 0;
}

// A private folder, removed with what it holds.
struct TempFolder {
    TempFolder() {
        char made[] = "/tmp/keysynth-midi.XXXXXX";
        if (mkdtemp(made) != nullptr) path = made;
    }
    ~TempFolder() {
        if (!path.empty()) std::filesystem::remove_all(path);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    std::string path;
};

TEST(MixerThread, AllocatesNothingWhileTheProgramPlaysSoundAndMidi) {
    allocationsIgnoredOnThisThread = true;
    setUpProgram();
    const TempFolder folder;
    const std::string fifo = folder.path + "/midi";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    setenv("KEYSYNTH_MIDI_SOURCE", fifo.c_str(), 1); // read as a raw MIDI device
    ASSERT_TRUE(FSOUND_SetOutput(FSOUND_OUTPUT_NOSOUND));
    ASSERT_TRUE(FSOUND_SetDriver(0));
    ASSERT_TRUE(FSOUND_Init(MIX_RATE, 32, 0));
    FSOUND_STREAM* stream =
        FSOUND_Stream_Create(fillStreamWatched, STREAM_BYTES, STREAM_MODE, MIX_RATE, gOsc1);
    ASSERT_NE(stream, nullptr);
    ASSERT_TRUE(FSOUND_Stream_SetMidiCallback(stream, playMidiWatched, nullptr));
    ASSERT_EQ(FSOUND_Stream_Play(0, stream), 0) << "error code " << FSOUND_GetError();
    const int player = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(player, 0) << "the stream does not read the FIFO: " << std::strerror(errno);

    ASSERT_TRUE(renderUntil(1024)); // past the first blocks
    const std::uint32_t notesBefore = gVca->notesStarted();
    int sent = 0;
    countedAllocations = 0;
    countingAllocations = true;
    const bool played = renderUntil(1024 + MIX_RATE / 2, [&] {
        for (int i = 0; i < 6; ++i, ++sent) {
            const Message message = playerMessage(sent);
            if (write(player, message.bytes, std::size_t(message.size)) != message.size) return;
        }
    });
    countingAllocations = false;
    EXPECT_TRUE(played);
    EXPECT_EQ(countedAllocations, 0);
    EXPECT_GT(sent, 100);
    EXPECT_GT(gVca->notesStarted() - notesBefore, 10u) << "the keys played no note";
    EXPECT_GT(bendsHeard, 10) << "the wheel bent no note";

    close(player);
    EXPECT_TRUE(FSOUND_Stream_Close(stream));
    FSOUND_Close();
    unsetenv("KEYSYNTH_MIDI_SOURCE");
    SDL_FreeSurface(gScreen);
    gScreen = nullptr;
}

// The player's messages at frames spread over each cycle.
constexpr int MESSAGES_PER_CYCLE = 6;

// A message's bytes into a JACK port's buffer, out of ThreadSanitizer's sight, as a
// keyboard's in another process would be: JACK hands the buffer on to keysynth's thread
// through the server's futexes, which it does not see (and where a cycle overran, as this
// sanitizer's slow ones do, the keyboard's next cycle may begin while keysynth still reads).
__attribute__((no_sanitize("thread"))) void writeUnseen(jack_midi_data_t* to,
                                                        const Message& message) {
    for (int i = 0; i < message.size; ++i)
        to[i] = message.bytes[i];
}

// A MIDI keyboard on the JACK server as keysynth finds one: a client of this process whose
// output port is physical. Its own thread writes the player's messages while `playing`.
class JackKeyboard {
  public:
    JackKeyboard() {
        client_ = jack_client_open("midi_keyboard", JackNoStartServer, nullptr);
        if (client_ == nullptr) return;
        port_ = jack_port_register(client_, "out", JACK_DEFAULT_MIDI_TYPE,
                                   JackPortIsOutput | JackPortIsPhysical, 0);
        jack_set_process_callback(client_, process, this);
        if (port_ == nullptr || jack_activate(client_) != 0) close();
    }
    ~JackKeyboard() { close(); }
    JackKeyboard(const JackKeyboard&) = delete;
    JackKeyboard& operator=(const JackKeyboard&) = delete;

    bool opened() const { return client_ != nullptr; }
    bool connected() const { return jack_port_connected(port_) > 0; }
    std::atomic<bool> playing{false};
    std::atomic<int> sent{0};

  private:
    static int process(jack_nframes_t frames, void* self) {
        auto* keyboard = static_cast<JackKeyboard*>(self);
        void* buffer = jack_port_get_buffer(keyboard->port_, frames);
        jack_midi_clear_buffer(buffer);
        if (!keyboard->playing) return 0;
        for (int k = 0; k < MESSAGES_PER_CYCLE; ++k) {
            const jack_nframes_t frame = frames * jack_nframes_t(k) / MESSAGES_PER_CYCLE;
            const int n = keyboard->sent.load(std::memory_order_relaxed);
            const Message message = playerMessage(n);
            if (jack_midi_data_t* bytes =
                    jack_midi_event_reserve(buffer, frame, std::size_t(message.size))) {
                writeUnseen(bytes, message);
                keyboard->sent.store(n + 1, std::memory_order_relaxed);
            }
        }
        return 0;
    }
    void close() {
        if (client_ != nullptr) jack_client_close(client_);
        client_ = nullptr;
    }

    jack_client_t* client_ = nullptr;
    jack_port_t* port_ = nullptr;
};

// Appends `value` as a MIDI file's variable-length quantity.
void appendQuantity(std::vector<unsigned char>& bytes, std::uint32_t value) {
    unsigned char groups[5];
    int count = 0;
    do {
        groups[count++] = static_cast<unsigned char>(value & 0x7F);
        value >>= 7;
    } while (value != 0);
    while (count > 1)
        bytes.push_back(groups[--count] | 0x80);
    bytes.push_back(groups[0]);
}

// A standard MIDI file of `seconds` of the player's rounds, a message every 2 ms.
bool writeMidiFile(const std::string& path, int seconds) {
    std::vector<unsigned char> track = {0x00, 0xFF, 0x51, 3, 0x07, 0xA1, 0x20}; // 500000 µs a beat
    for (int n = 0; n < seconds * 500; ++n) {
        appendQuantity(track, n == 0 ? 0 : 4); // 1000 ticks a beat: 4 ticks, 2 ms
        const Message message = playerMessage(n);
        track.insert(track.end(), message.bytes, message.bytes + message.size);
    }
    track.insert(track.end(), {0x00, 0xFF, 0x2F, 0x00});
    const auto size = static_cast<std::uint32_t>(track.size());
    std::vector<unsigned char> file = {'M',
                                       'T',
                                       'h',
                                       'd',
                                       0,
                                       0,
                                       0,
                                       6,
                                       0,
                                       0,
                                       0,
                                       1,
                                       0x03,
                                       0xE8,
                                       'M',
                                       'T',
                                       'r',
                                       'k',
                                       static_cast<unsigned char>(size >> 24),
                                       static_cast<unsigned char>(size >> 16),
                                       static_cast<unsigned char>(size >> 8),
                                       static_cast<unsigned char>(size)};
    file.insert(file.end(), track.begin(), track.end());
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) return false;
    const bool written = std::fwrite(file.data(), 1, file.size(), out) == file.size();
    return std::fclose(out) == 0 && written;
}

// pw-midiplay playing such a file into PipeWire, its output not linked anywhere: keysynth
// links it when KEYSYNTH_MIDI_SOURCE names it.
constexpr char PW_MIDIPLAY_PORT[] = "pw-midiplay:out_0";
class PipeWireKeyboard {
  public:
    explicit PipeWireKeyboard(const std::string& file) {
        const char* argv[] = {"pw-midiplay", "--target", "0", file.c_str(), nullptr};
        if (posix_spawnp(&pid_, "pw-midiplay", nullptr, nullptr, const_cast<char**>(argv),
                         environ) != 0)
            pid_ = -1;
    }
    ~PipeWireKeyboard() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    PipeWireKeyboard(const PipeWireKeyboard&) = delete;
    PipeWireKeyboard& operator=(const PipeWireKeyboard&) = delete;
    bool started() const { return pid_ > 0; }

  private:
    pid_t pid_ = -1;
};

TEST(ServerThread, AllocatesLocksAndPrintsNothingWhileTheProgramPlaysSoundAndMidi) {
    const char* driver = std::getenv("KEYSYNTH_TEST_DRIVER");
    if (driver == nullptr) GTEST_SKIP() << "KEYSYNTH_TEST_DRIVER names no driver";
    const char* midiSource = std::getenv("KEYSYNTH_TEST_MIDI");
    const std::string source = midiSource != nullptr ? midiSource : "";
    ASSERT_TRUE(source == "jack" || source == "pw-midiplay")
        << "KEYSYNTH_TEST_MIDI names no MIDI source: jack or pw-midiplay";
    setUpProgram();
    const TempFolder folder; // for the MIDI file
    std::unique_ptr<JackKeyboard> jackKeyboard;
    if (source == "jack") {
        jackKeyboard = std::make_unique<JackKeyboard>();
        ASSERT_TRUE(jackKeyboard->opened());
    } else {
        setenv("KEYSYNTH_MIDI_SOURCE", PW_MIDIPLAY_PORT, 1);
    }
    ASSERT_TRUE(FSOUND_SetDriver(driverNamed(driver))) << driver;
    ASSERT_TRUE(FSOUND_Init(MIX_RATE, 32, 0));
    FSOUND_STREAM* stream =
        FSOUND_Stream_Create(fillStreamWatched, STREAM_BYTES, STREAM_MODE, MIX_RATE, gOsc1);
    ASSERT_NE(stream, nullptr);
    ASSERT_TRUE(FSOUND_Stream_SetMidiCallback(stream, playMidiWatched, nullptr));
    countingMarkedThreadsOnly = true;
    ASSERT_EQ(FSOUND_Stream_Play(0, stream), 0) << "error code " << FSOUND_GetError();

    // MIDI flowing before the count starts: a first message's work is done by then.
    std::unique_ptr<PipeWireKeyboard> pipeWireKeyboard;
    if (jackKeyboard) {
        ASSERT_TRUE(renderUntil(4096, [] {})) << "no cycle rendered";
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!jackKeyboard->connected() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(jackKeyboard->connected()) << "keysynth did not connect the keyboard";
        jackKeyboard->playing = true;
    } else {
        const std::string file = folder.path + "/player.mid";
        ASSERT_TRUE(writeMidiFile(file, 10));
        pipeWireKeyboard = std::make_unique<PipeWireKeyboard>(file);
        ASSERT_TRUE(pipeWireKeyboard->started());
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (bendsHeard == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GT(bendsHeard, 0) << "no MIDI came";

    const long from = framesRendered;
    const std::uint32_t notesBefore = gVca->notesStarted();
    const int bendsBefore = bendsHeard;
    countedAllocations = 0;
    countedLocks = 0;
    countedPrints = 0;
    countingAllocations = true;
    const bool played = renderUntil(from + 3 * MIX_RATE); // 3 s
    countingAllocations = false;
    if (jackKeyboard) jackKeyboard->playing = false;
    EXPECT_TRUE(played);
    EXPECT_GT(FSOUND_GetStats().periodFrames, 0);
    EXPECT_EQ(countedAllocations, 0);
    if (locksCounted) {
        EXPECT_EQ(countedLocks, 0);
        EXPECT_EQ(countedPrints, 0);
    }
    EXPECT_GT(gVca->notesStarted() - notesBefore, 100u) << "the keys played no note";
    EXPECT_GT(bendsHeard - bendsBefore, 100) << "the wheel bent no note";

    EXPECT_TRUE(FSOUND_Stream_Close(stream));
    FSOUND_Close();
    pipeWireKeyboard.reset();
    jackKeyboard.reset();
    unsetenv("KEYSYNTH_MIDI_SOURCE");
}

} // namespace
