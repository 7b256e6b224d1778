/*
 * Turns a MIDI file into a WAV file with no window or sound server. runRender parses its
 * arguments, reads and parses the MIDI file, and builds an Instrument with an optional patch and
 * tuning. It then writes to a temporary file beside OUT: a placeholder header, the frames that
 * renderMessages passes to its write callback, and finally the real header, before renaming the
 * file onto OUT. A signal handler removes the temporary file if SIGINT, SIGTERM or SIGHUP ends the
 * render. renderMessages cuts time into blocks and gives each block the messages that fall inside
 * it.
 */
#include "app/render.hpp"

#include "common/read_file.hpp"
#include "engine/mix_rate.hpp"
#include "engine/patch.hpp"
#include "engine/tuning.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// The block buffer holds 2 * BLOCK samples on the stack, left and right for each frame.
constexpr int BLOCK = 4096;              // frames rendered at a time
constexpr double PROGRESS_AFTER_S = 1.0; // a render shorter than this shows no progress
constexpr char USAGE[] = "Usage: keysynth render [--patch FILE] [--seconds S] [--tuning FILE.scl] "
                         "[--keymap FILE.kbm] IN.mid OUT.wav\n";

// The partial output, removed if the render is interrupted.
char partialPath[4096] = "";

// Deletes the partial file named in partialPath, restores the default action and raises the signal
// again, so the process still ends by that signal.
extern "C" void removePartial(int signal) {
    if (partialPath[0] != '\0') unlink(partialPath);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// Writes the low `bytes` bytes of value, lowest byte first: 0x2C written with 4 bytes gives 2C 00
// 00 00.
void putLittleEndian(unsigned char* at, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        at[i] = static_cast<unsigned char>(value >> (8 * i));
}

// The 44-byte header of a 16-bit stereo WAV at 44100 Hz holding `frames` frames.
void wavHeader(unsigned char (&header)[44], std::uint32_t frames) {
    // Four bytes a frame: two channels of 16 bits. For 44100 frames, dataBytes is 176400 and the
    // RIFF size is 176436, which is the 36 header bytes after that field plus the data.
    const std::uint32_t dataBytes = frames * 4;
    std::memcpy(header, "RIFF", 4);
    putLittleEndian(header + 4, 36 + dataBytes, 4);
    std::memcpy(header + 8, "WAVEfmt ", 8);
    putLittleEndian(header + 16, 16, 4);           // the format chunk's size
    putLittleEndian(header + 20, 1, 2);            // PCM
    putLittleEndian(header + 22, 2, 2);            // channels
    putLittleEndian(header + 24, MIX_RATE, 4);     // frames a second
    putLittleEndian(header + 28, MIX_RATE * 4, 4); // bytes a second
    putLittleEndian(header + 32, 4, 2);            // bytes a frame
    putLittleEndian(header + 34, 16, 2);           // bits a sample
    std::memcpy(header + 36, "data", 4);
    putLittleEndian(header + 40, dataBytes, 4);
}

int refuse(const std::string& what) {
    std::fprintf(stderr, "keysynth: %s\n", what.c_str());
    return 2;
}

// Shows how far the render is, on a terminal only, once it has taken a second.
class Progress {
  public:
    // total_ is at least 1, so the percentage never divides by zero. Progress is shown only when
    // standard error is a terminal.
    explicit Progress(std::int64_t totalFrames)
        : total_(std::max<std::int64_t>(totalFrames, 1)), shows_(isatty(STDERR_FILENO) == 1),
          start_(std::chrono::steady_clock::now()) {}
    void at(std::int64_t frames) {
        if (!shows_) return;
        const auto now = std::chrono::steady_clock::now();
        const double spent = std::chrono::duration<double>(now - start_).count();
        // Nothing is shown in the first second, then at most one update every 200 ms. last_ starts
        // at the clock's epoch, so the first call allowed by time always prints.
        if (spent < PROGRESS_AFTER_S || now - last_ < std::chrono::milliseconds(200)) return;
        last_ = now;
        shown_ = true;
        // "\r" rewrites the same line. The percentage is capped at 100, and the speed is seconds
        // of sound rendered per second spent.
        std::fprintf(stderr, "\rrendering: %3d %% at %.0fx real time ",
                     int(std::min<std::int64_t>(100, 100 * frames / total_)),
                     double(frames) / MIX_RATE / spent);
    }
    // Ends the line only if a progress line was printed; otherwise standard error is left
    // untouched.
    void done() {
        if (shown_) std::fprintf(stderr, "\rrendering: 100 %%                       \n");
    }

  private:
    std::int64_t total_;
    bool shows_, shown_ = false;
    std::chrono::steady_clock::time_point start_, last_{};
};

} // namespace

std::int64_t renderMessages(Instrument& instrument, const std::vector<FileMessage>& messages,
                            double tailSeconds,
                            const std::function<bool(const std::int16_t*, int)>& write) {
    // last is one frame past the last message, so even a message at frame 0 is played before the
    // tail. Messages ending at frame 1000 give last 1001; a 2 s tail adds 88200 frames, so end is
    // 89201.
    const std::int64_t last = messages.empty() ? 0 : messages.back().frame + 1;
    const bool untilFaded = tailSeconds < 0;
    // In fading mode the tail is capped at MAX_TAIL_S, which is 441000 frames.
    const std::int64_t tail = std::llround((untilFaded ? MAX_TAIL_S : tailSeconds) * MIX_RATE);
    const std::int64_t end = last + tail;
    std::vector<TimedMidi> events;
    std::int16_t block[2 * BLOCK];
    std::vector<std::int16_t> held; // the tail, until it is known where the sound ends
    std::size_t next = 0;
    std::int64_t written = 0;
    for (std::int64_t start = 0; start < end;) {
        const int frames = int(std::min<std::int64_t>(BLOCK, end - start));
        events.clear();
        // Messages are in frame order, so `next` only moves forward and takes those with frames
        // before the end of this block.
        for (; next < messages.size() && messages[next].frame < start + frames; ++next) {
            const FileMessage& m = messages[next];
            // The event's frame is counted from the start of the block.
            events.push_back({int(m.frame - start), m.size, {m.bytes[0], m.bytes[1], m.bytes[2]}});
        }
        instrument.render(events.data(), int(events.size()), block, frames);
        start += frames;
        // With a fixed tail, and for any block that ends at or before `last`, the block is written
        // at once. With a fading tail, later blocks are held back so that trailing silence can be
        // cut.
        if (!untilFaded || start <= last) {
            if (!write(block, frames)) return written;
            written += frames;
            continue;
        }
        held.insert(held.end(), block, block + 2 * frames);
        // The first block that is wholly silent ends the render early.
        if (std::all_of(block, block + 2 * frames, [](std::int16_t s) { return s == 0; })) break;
    }
    // The faded tail ends with its last sound.
    std::size_t keep = held.size();
    // Drops trailing frames whose two samples are both zero, so the file ends at its last sound. A
    // held tail that is all zero writes nothing.
    while (keep >= 2 && held[keep - 1] == 0 && held[keep - 2] == 0)
        keep -= 2;
    // These frames count as written only if the callback accepts them.
    if (keep > 0 && write(held.data(), int(keep / 2))) written += std::int64_t(keep / 2);
    return written;
}

int runRender(int argc, char** argv) {
    const char *in = nullptr, *out = nullptr, *patchPath = nullptr, *scale = nullptr,
               *keymap = nullptr;
    // A negative value asks for the fading tail.
    double tailSeconds = -1.0;
    for (int i = 0; i < argc; ++i) {
        const std::string argument = argv[i];
        // Takes the next argument as the value and moves past it; returns false when there is
        // none.
        const auto value = [&](const char*& into) {
            if (i + 1 >= argc) return false;
            into = argv[++i];
            return true;
        };
        if (argument == "--patch" || argument == "--tuning" || argument == "--keymap" ||
            argument == "--seconds") {
            const char* given = nullptr;
            if (!value(given)) return refuse(argument + " needs a value\n" + USAGE);
            if (argument == "--patch") patchPath = given;
            if (argument == "--tuning") scale = given;
            if (argument == "--keymap") keymap = given;
            if (argument == "--seconds") {
                char* end = nullptr;
                tailSeconds = std::strtod(given, &end);
                // Refuses trailing text such as "2s", refuses NaN because the comparison fails,
                // and refuses values outside 0 to 3600.
                if (*end != '\0' || !(tailSeconds >= 0.0 && tailSeconds <= 3600.0))
                    return refuse(std::string("--seconds wants 0 to 3600, not '") + given + "'");
            }
        } else if (argument.size() > 1 && argument[0] == '-') {
            // Only words longer than one character count as options, so a lone "-" is taken as a
            // path.
            return refuse("unknown option " + argument + "\n" + USAGE);
        } else if (in == nullptr) {
            in = argv[i];
        } else if (out == nullptr) {
            out = argv[i];
        } else {
            // A third plain argument is refused.
            return refuse("one input and one output only\n" + std::string(USAGE));
        }
    }
    if (in == nullptr || out == nullptr)
        return refuse(std::string("an input and an output\n") + USAGE);

    std::string text, error;
    if (!readWholeFile(in, text, error)) return refuse(error);
    // The parser wants bytes, so the text is copied into a byte vector.
    const std::vector<std::uint8_t> data(text.begin(), text.end());
    std::vector<FileMessage> messages;
    if (!parseMidiFile(data, messages, error)) return refuse(std::string(in) + ": " + error);

    auto instrument = std::make_unique<Instrument>();
    if (patchPath != nullptr) {
        // The file is read over the defaults.
        Patch patch = Patch::defaults();
        if (!readPatchFile(patchPath, patch, error)) return refuse(error);
        patch.applyTo(*instrument);
    }
    if (scale != nullptr || keymap != nullptr) {
        Tuning tuning;
        if (!tuning.readFiles(scale, keymap, error)) return refuse(error);
        // The error is named after the keymap when one was given, otherwise after the scale.
        if (!instrument->tune(tuning, error))
            return refuse(std::string(keymap != nullptr ? keymap : scale) + ": " + error);
    }

    // Written beside OUT under a name of its own, renamed to OUT once whole.
    const std::string partial = std::string(out) + ".partial-" + std::to_string(getpid());
    // The signal handler reads this name from the fixed buffer, so the name and its terminating
    // null must fit before the strcpy below.
    if (partial.size() >= sizeof partialPath) return refuse(std::string(out) + ": name too long");
    std::FILE* file = std::fopen(partial.c_str(), "wb");
    if (file == nullptr) {
        std::fprintf(stderr, "keysynth: %s: %s\n", out, std::strerror(errno));
        return 1;
    }
    // The path is stored only once the file exists, so the handler removes only a file this run
    // created.
    std::strcpy(partialPath, partial.c_str());
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        std::signal(signal, removePartial);

    unsigned char header[44];
    // A header with zero sizes holds the place until the frame count is known at the end.
    wavHeader(header, 0);
    bool ok = std::fwrite(header, 1, sizeof header, file) == sizeof header;
    // This count is used only for progress. In fading mode it is the longest possible length, so a
    // shorter render jumps to 100 % at the end.
    const std::int64_t expected =
        (messages.empty() ? 0 : messages.back().frame) +
        std::llround((tailSeconds < 0 ? MAX_TAIL_S : tailSeconds) * MIX_RATE);
    Progress progress(expected);
    // The RIFF size, 36 + 4 * frames, must fit in 32 bits: at most 1073741814 frames, about 6.8
    // hours at 44100 Hz.
    constexpr std::int64_t MOST_FRAMES = (0xFFFFFFFFll - 36) / 4; // what a WAV's sizes can hold
    std::int64_t done = 0;
    const std::int64_t frames = renderMessages(
        *instrument, messages, tailSeconds, [&](const std::int16_t* samples, int count) {
            done += count;
            // Setting ok to false stops renderMessages, and the error text is reported instead of
            // errno.
            if (done > MOST_FRAMES) {
                error = "longer than a WAV file can hold";
                return ok = false;
            }
            // Little-endian on the machines keysynth builds for, as the WAV wants.
            ok = ok && std::fwrite(samples, 4, std::size_t(count), file) == std::size_t(count);
            progress.at(done);
            return ok;
        });
    progress.done();
    // The real header uses the frames the callback accepted.
    wavHeader(header, std::uint32_t(frames));
    ok = ok && std::fseek(file, 0, SEEK_SET) == 0 &&
         std::fwrite(header, 1, sizeof header, file) == sizeof header;
    // Saves errno from a failed write or seek before fclose can change it.
    const int saved = errno;
    // fclose runs even after a failure, so the file is always closed.
    ok = (std::fclose(file) == 0) && ok;
    // On any failure the partial file is removed and OUT is left as it was, since the rename never
    // happened or failed.
    if (!ok || std::rename(partial.c_str(), out) != 0) {
        std::fprintf(stderr, "keysynth: %s: %s\n", out,
                     error.empty() ? std::strerror(ok ? errno : saved) : error.c_str());
        unlink(partial.c_str());
        return 1;
    }
    // The partial name no longer exists after the rename, so the handler is given nothing to
    // remove.
    partialPath[0] = '\0';
    return 0;
}
