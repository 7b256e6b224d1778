/*
 * Keeps patches and the controller map on disk for the playing program. At start, startWithPatch
 * and startWithTuning apply the files named on the command line to gInstrument and exit with 2 on
 * any error. loadSounds then loads up to 128 patch files from the patch folder as programs, and
 * reads the controller map from its file. While playing, handleSoundKey either saves the current
 * sound as the next free patch-NNN file or arms MIDI learning for the last parameter changed on
 * the console. followLearning reports each learned controller and rewrites the controller file.
 * Folders follow XDG_DATA_HOME and XDG_CONFIG_HOME, falling back to HOME.
 */
#include "app/sounds.hpp"

#include "app/console_keys.hpp"
#include "audio/globals.hpp"
#include "common/read_file.hpp"
#include "engine/patch.hpp"
#include "engine/tuning.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <vector>

namespace {

// The number of program slots filled from patch files and from saves.
constexpr int PROGRAMS = 128;
constexpr int MAX_SAVED = 999; // patch-001 to patch-999

// $VARIABLE, or $HOME/fallback, or empty.
std::string baseFolder(const char* variable, const char* fallback) {
    // Only an absolute value is used; a relative or empty one falls back to HOME. With neither,
    // the result is empty and callers skip saving or loading.
    if (const char* set = std::getenv(variable); set != nullptr && set[0] == '/') return set;
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0')
        return std::string(home) + "/" + fallback;
    return "";
}

// Creates `folder` and its parents; false with errno set when it cannot.
bool makeFolders(const std::string& folder) {
    // The error_code form reports failure instead of throwing. A folder that already exists is not
    // an error.
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) errno = error.value();
    return !error;
}

// The console's waveform counters follow the patch, so the next waveform key steps on from the
// patch's waveform rather than from 0.
void setWaveCounters(const Patch& patch) {
    gWaveOsc1 = std::int32_t(patch.values[OSC1_WAVEFORM]);
    gWaveLfo1 = std::int32_t(patch.values[LFO1_WAVEFORM]);
    gWaveLfo2 = std::int32_t(patch.values[LFO2_WAVEFORM]);
    gWaveLfo3 = std::int32_t(patch.values[LFO3_WAVEFORM]);
}

// The patch folder's regular files, in name order.
std::vector<std::string> patchFiles() {
    std::vector<std::string> files;
    std::error_code error;
    const std::string folder = patchFolder();
    if (folder.empty()) return files;
    // A missing or unreadable folder gives an empty list instead of throwing.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        if (entry.is_regular_file(error)) files.push_back(entry.path().string());
    // Files are sorted by name so that programs are numbered in file-name order. A file that fails
    // to parse is skipped and takes no slot.
    std::sort(files.begin(), files.end());
    return files;
}

// Writes `text` to a new file `path`, never over an existing one.
bool writeNewFile(const std::string& path, const std::string& text) {
    // O_EXCL makes the open fail with EEXIST when the name is taken; savePatch relies on this to
    // find the first free number.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // A short write counts as a failure.
    const bool written = write(fd, text.data(), text.size()) == ssize_t(text.size());
    const int saved = errno;
    const bool closed = close(fd) == 0;
    // A file that failed is removed, so no half-written file stays.
    if (!written || !closed) {
        unlink(path.c_str());
        errno = written ? errno : saved;
        return false;
    }
    return true;
}

// Replaces the file at `path` whole: written beside it, then renamed over it.
bool replaceFile(const std::string& path, const std::string& text) {
    const std::string draft = path + ".new";
    // A draft left over from before is removed first, because writeNewFile refuses an existing
    // name.
    unlink(draft.c_str());
    return writeNewFile(draft, text) && std::rename(draft.c_str(), path.c_str()) == 0;
}

void savePatch() {
    const std::string folder = patchFolder();
    if (folder.empty()) {
        std::printf("patch not saved: no folder (set HOME or XDG_DATA_HOME)\n");
        return;
    }
    if (!makeFolders(folder)) {
        std::printf("patch not saved: %s: %s\n", folder.c_str(), std::strerror(errno));
        return;
    }
    const Patch patch = Patch::of(*gInstrument);
    // Tries patch-001 upward and writes the first free name, so a gap left by a deleted file is
    // filled first.
    for (int n = 1; n <= MAX_SAVED; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "/patch-%03d", n);
        const std::string path = folder + name;
        if (writeNewFile(path, patchText(patch))) {
            std::printf("patch saved: %s\n", path.c_str());
            // The saved sound also becomes the next program while a slot is free.
            const int number = gInstrument->programCount();
            if (number < PROGRAMS) gInstrument->setProgram(number, patch.values);
            return;
        }
        // Any error other than a taken name stops the search.
        if (errno != EEXIST) {
            std::printf("patch not saved: %s: %s\n", path.c_str(), std::strerror(errno));
            return;
        }
    }
    std::printf("patch not saved: %s holds %d patches already\n", folder.c_str(), MAX_SAVED);
}

// The controller map as text: one "controller parameter" a line.
std::string controllerText() {
    std::string text =
        "# keysynth controllers: a MIDI controller number and the parameter it sets\n";
    // Only controllers mapped to a valid parameter are written.
    for (int controller = 0; controller < 128; ++controller)
        if (const int id = gInstrument->controllerMap[controller]; id >= 0 && id < PARAMETER_COUNT)
            text += std::to_string(controller) + " " + PARAMETERS[id].name + "\n";
    return text;
}

// Reads the map at `path` into `map`; false with "PATH:LINE: what" in `error`.
bool readControllers(const std::string& path, int (&map)[128], std::string& error) {
    std::string text;
    if (!readWholeFile(path, text, error)) return false;
    // The map starts empty, so a controller the file does not name sets nothing.
    std::fill(std::begin(map), std::end(map), -1);
    std::istringstream lines(text);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        std::istringstream words(line);
        std::string controllerWord, name, extra;
        // Blank lines and lines whose first word starts with "#" are skipped.
        if (!(words >> controllerWord) || controllerWord[0] == '#') continue;
        const std::string where = path + ":" + std::to_string(number) + ": ";
        char* end = nullptr;
        const long controller = std::strtol(controllerWord.c_str(), &end, 10);
        // Accepts 1 to 119 except 32 and 64. The check on `end` refuses words such as "7a".
        if (*end != '\0' || controller < 1 || controller > 119 || controller == 32 ||
            controller == 64) {
            error = where + "'" + controllerWord + "' is not a controller that can be mapped";
            return false;
        }
        // Each line needs a known parameter name after the number, and nothing after the name.
        const int id = (words >> name) ? findParameter(name.c_str()) : -1;
        if (id < 0 || (words >> extra)) {
            error = where + "expected a controller number and a parameter's name";
            return false;
        }
        // A later line for the same controller overrides an earlier one.
        map[controller] = id;
    }
    return true;
}

} // namespace

// An empty base stays empty, which tells callers there is no folder.
std::string patchFolder() {
    const std::string base = baseFolder("XDG_DATA_HOME", ".local/share");
    return base.empty() ? base : base + "/keysynth/patches";
}

std::string controllerFile() {
    const std::string base = baseFolder("XDG_CONFIG_HOME", ".config");
    return base.empty() ? base : base + "/keysynth/controllers";
}

// Runs before loadSounds. exit(2) still runs the program's exit handler.
void startWithPatch(const char* path) {
    Patch patch = Patch::defaults();
    std::string error;
    if (!readPatchFile(path, patch, error)) {
        std::fprintf(stderr, "keysynth: %s\n", error.c_str());
        std::exit(2);
    }
    patch.applyTo(*gInstrument);
    setWaveCounters(patch);
}

void startWithTuning(const char* scale, const char* keymap) {
    Tuning tuning;
    std::string error;
    if (!tuning.readFiles(scale, keymap, error)) {
        std::fprintf(stderr, "keysynth: %s\n", error.c_str());
        std::exit(2);
    }
    // The error is named after the keymap when one was given, otherwise after the scale.
    if (!gInstrument->tune(tuning, error)) {
        std::fprintf(stderr, "keysynth: %s: %s\n", keymap != nullptr ? keymap : scale,
                     error.c_str());
        std::exit(2);
    }
}

void loadSounds() {
    int number = 0;
    for (const std::string& file : patchFiles()) {
        // At most PROGRAMS patches are loaded; the rest are ignored.
        if (number == PROGRAMS) break;
        Patch patch = Patch::defaults();
        std::string error;
        // A file that fails is reported and takes no program number.
        if (readPatchFile(file, patch, error))
            gInstrument->setProgram(number++, patch.values);
        else
            std::fprintf(stderr, "keysynth: %s: not a program\n", error.c_str());
    }

    const std::string file = controllerFile();
    // With no file, the Instrument keeps its own map.
    if (file.empty() || access(file.c_str(), F_OK) != 0) return; // the default map
    int map[128];
    std::string error;
    // A bad file leaves the whole map as it was; only a file that is valid throughout replaces it.
    if (!readControllers(file, map, error)) {
        std::fprintf(stderr, "keysynth: %s: the default controllers stay\n", error.c_str());
        return;
    }
    for (int controller = 0; controller < 128; ++controller)
        gInstrument->controllerMap[controller] = map[controller];
}

void handleSoundKey(int key) {
    if (key == SAVE_PATCH_KEY) savePatch();
    if (key == LEARN_KEY) {
        // Learning needs the parameter that handleConsoleKey recorded last.
        if (gLastParameter < 0) {
            std::printf("learn: change a parameter with its console key first\n");
            return;
        }
        gInstrument->armLearning(gLastParameter);
        std::printf("learn: move a controller for %s\n", PARAMETERS[gLastParameter].name);
    }
}

void followLearning() {
    // A negative value means no controller was learned since the last call.
    const int controller = gInstrument->takeLearned();
    if (controller < 0) return;
    const int id = gInstrument->controllerMap[controller];
    std::printf("controller %d sets %s\n", controller,
                id >= 0 && id < PARAMETER_COUNT ? PARAMETERS[id].name : "nothing");
    const std::string file = controllerFile();
    const std::string folder = file.substr(0, file.rfind('/'));
    // file.empty() is tested first, so an unknown location never reaches makeFolders.
    if (file.empty() || !makeFolders(folder) || !replaceFile(file, controllerText()))
        std::printf("controllers not saved: %s: %s\n", file.c_str(), std::strerror(errno));
}
