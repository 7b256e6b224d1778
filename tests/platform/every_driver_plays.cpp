// Every driver that the Linux output lists initialises and plays, on a machine where
// sound servers run:
//
//   every_driver_plays SCRIPT... [-- EXPECTED_DRIVER...]
//
// Each SCRIPT is a test bed of tests/support/ (pipewire-null-sink.sh, jack-null-sink.sh,
// ...), nested in the order given, so that their servers run at once; the program then
// runs itself inside them as `every_driver_plays --play DIR EXPECTED_DRIVER...`. For every
// driver listed: FSOUND_Init succeeds, the stream plays for half a second with the
// callback at the stream's pace, the device reports a delay while it plays (not each
// time: ALSA's pulse PCM says 0 whenever the server's latency, guessed on from its last
// timing report, comes out negative, as it may on a loaded machine) and is never lost,
// and every thread but the main one (the mixer, and those the servers' client libraries
// started) blocks the signals the program's terminal handling relies on. Each
// EXPECTED_DRIVER (the start of a driver's name) must be among those listed.

#include "audio/sound_setup.hpp"
#include "platform/sound/fsound.h"
#include "platform/sound/sound_stats.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr int RATE = 44100;
constexpr int PLAY_FRAMES = RATE / 2;

std::atomic<int64_t> computed{0};

signed char fillQuietly(FSOUND_STREAM*, void* buffer, int length, void*) {
    std::fill_n(static_cast<char*>(buffer), length, 0);
    computed.fetch_add(length / 4, std::memory_order_relaxed);
    return 1;
}

// The threads of this process other than the main one that leave any of the signals a
// terminal sends, or a job control, unblocked: their names.
std::string threadsTakingSignals() {
    const uint64_t needed = (1ull << (SIGHUP - 1)) | (1ull << (SIGINT - 1)) |
                            (1ull << (SIGQUIT - 1)) | (1ull << (SIGTERM - 1)) |
                            (1ull << (SIGCONT - 1)) | (1ull << (SIGTSTP - 1)) |
                            (1ull << (SIGWINCH - 1)) | (1ull << (SIGUSR1 - 1));
    std::string found;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        if (task.path().filename() == std::to_string(getpid())) continue;
        std::ifstream status(task.path() / "status");
        std::string line, name;
        uint64_t blocked = 0;
        while (std::getline(status, line)) {
            if (line.rfind("Name:", 0) == 0) name = line.substr(6);
            if (line.rfind("SigBlk:", 0) == 0) blocked = std::stoull(line.substr(7), nullptr, 16);
        }
        if ((blocked & needed) != needed) found += " " + name;
    }
    return found;
}

// The whole of the file at `path`.
std::string readText(const std::filesystem::path& path) {
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
}

// Plays every listed driver in turn; 0 when each played. What the library says on stderr
// while a driver plays goes to a file in `dir`, then on to stderr.
int playEach(const std::string& dir, const std::vector<std::string>& expected) {
    std::vector<std::string> names;
    for (int i = 0; i < FSOUND_GetNumDrivers(); ++i)
        names.push_back(FSOUND_GetDriverName(i));
    bool ok = true;
    for (const std::string& wanted : expected) {
        bool listed = false;
        for (const std::string& name : names)
            listed = listed || name.rfind(wanted, 0) == 0;
        if (!listed) std::printf("FAIL: no driver \"%s\" is listed\n", wanted.c_str());
        ok = ok && listed;
    }
    for (int i = 0; i < int(names.size()); ++i) {
        // The library says on stderr when a device is lost.
        const std::string said = dir + "/driver-" + std::to_string(i);
        const int sayFd = open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int savedStderr = dup(STDERR_FILENO);
        dup2(sayFd, STDERR_FILENO);
        computed = 0;
        const bool initialised = FSOUND_SetDriver(i) && FSOUND_Init(RATE, 32, 0);
        FSOUND_STREAM* stream = initialised ? FSOUND_Stream_Create(fillQuietly, STREAM_BYTES,
                                                                   STREAM_MODE, RATE, nullptr)
                                            : nullptr;
        const bool started = stream != nullptr && FSOUND_Stream_Play(0, stream) == 0;
        const auto start = std::chrono::steady_clock::now();
        int longestDelay = 0; // frames, of those the device reported as it played
        while (started && computed.load() < PLAY_FRAMES &&
               std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            longestDelay = std::max(longestDelay, FSOUND_GetStats().delayFrames);
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const SoundStats stats = FSOUND_GetStats();
        longestDelay = std::max(longestDelay, stats.delayFrames);
        const std::string takingSignals = threadsTakingSignals();
        if (stream != nullptr) FSOUND_Stream_Close(stream);
        FSOUND_Close();
        dup2(savedStderr, STDERR_FILENO);
        close(savedStderr);
        close(sayFd);
        const std::string text = readText(said);
        std::filesystem::remove(said);
        std::fputs(text.c_str(), stderr);
        const bool lost = text.find("lost") != std::string::npos;
        const bool played = started && computed.load() >= PLAY_FRAMES && seconds > 0.3 &&
                            longestDelay > 0 && !lost && takingSignals.empty();
        std::printf("%-45s init %s, %lld frames in %.2f s, delay %d frames (up to %d)%s%s%s: "
                    "%s\n",
                    names[i].c_str(), initialised ? "ok" : "FAILED",
                    static_cast<long long>(computed.load()), seconds, stats.delayFrames,
                    longestDelay, lost ? ", lost" : "",
                    takingSignals.empty() ? "" : ", signals reach", takingSignals.c_str(),
                    played ? "plays" : "FAIL");
        ok = ok && played;
    }
    std::printf(ok ? "PASS\n" : "");
    return ok ? 0 : 1;
}

int run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t child = 0;
    if (posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What a driver's run left in `dir` when the player ended before reading it back (a
// sanitizer's report, say): printed, then removed with `dir`.
void printLeftovers(const std::filesystem::path& dir) {
    for (const auto& file : std::filesystem::directory_iterator(dir))
        std::fprintf(stderr, "%s, left behind:\n%s", file.path().filename().c_str(),
                     readText(file.path()).c_str());
    std::filesystem::remove_all(dir);
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 2 && args.front() == "--play")
        return playEach(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
    std::vector<std::string> command;
    auto arg = args.begin();
    for (; arg != args.end() && *arg != "--"; ++arg)
        command.insert(command.end(), {*arg, "--"});
    if (command.empty()) {
        std::fprintf(stderr, "usage: %s SCRIPT... [-- EXPECTED_DRIVER...]\n", argv[0]);
        return 2;
    }
    char dir[] = "/tmp/every_driver_plays.XXXXXX";
    if (mkdtemp(dir) == nullptr) return 2;
    command.insert(command.end(),
                   {std::filesystem::canonical("/proc/self/exe").string(), "--play", dir});
    if (arg != args.end()) command.insert(command.end(), arg + 1, args.end());
    const int status = run(command);
    printLeftovers(dir);
    if (status != 0) std::printf("FAIL: ended with %d\n", status);
    return status == 0 ? 0 : 1;
}
