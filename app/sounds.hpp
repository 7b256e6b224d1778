#pragma once

#include <string>

// The sounds a player keeps, on the main thread: patch files, the patch folder that
// program changes load from, and the controller map with MIDI learn. Folders follow the
// XDG base directories: patches in $XDG_DATA_HOME/keysynth/patches (~/.local/share),
// the controller map in $XDG_CONFIG_HOME/keysynth/controllers (~/.config).

constexpr int SAVE_PATCH_KEY = 'P'; // console key: save the sound as a new patch file
constexpr int LEARN_KEY = 'L';      // console key: the next controller moved sets the
                                    // parameter the console changed last

// Applies the patch file at `path` to the program's instrument, and sets the waveform
// counters to its waveforms. A bad file is said on standard error ("keysynth: PATH:LINE:
// what") and ends the process with exit code 2, before anything starts.
void startWithPatch(const char* path);
// MIDI keys play the Scala scale at `scale` laid out by the mapping at `keymap` (either may
// be null). A bad file is said on standard error ("keysynth: PATH:LINE: what") and ends
// the process with exit code 2, before anything starts.
void startWithTuning(const char* scale, const char* keymap);
// Reads the patch folder's files in name order as programs 0, 1, ... (up to 128); a bad
// file is said on standard error and takes no number. Then reads the controller map, if
// one was saved (a bad one is said and the default map kept). Before the stream starts.
void loadSounds();
// The console keys above; anything else is not theirs.
void handleSoundKey(int key);
// Main loop: says a controller that MIDI learn has just bound, and saves the map.
void followLearning();

// The folders, for tests: empty when neither the XDG variable nor HOME is set.
std::string patchFolder();
std::string controllerFile();
