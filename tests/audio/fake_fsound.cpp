/*
 * Defines the FSOUND calls and console key reads that the audio code makes, each answering from
 * the global gScript that a test fills in beforehand. Most calls append a text line with their
 * arguments to gScript.calls, so a test can check the exact order of calls. The MIDI-callback,
 * buffer-offset, stats and key-waiting calls leave no line. Stream_Create keeps its callback and
 * arguments in gScript for the test to drive, and readKey hands out the scripted keys one at a
 * time, ending the process when they run out.
 */
#include "fake_fsound.hpp"

#include "platform/console/console.hpp"
#include "platform/sound/sound_stats.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

SoundScript gScript;

namespace {

void called(std::string call) {
    gScript.calls.push_back(std::move(call));
}

std::string pointerText(const void* p) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

} // namespace

float FSOUND_GetVersion() {
    called("GetVersion");
    return gScript.version;
}

signed char FSOUND_SetOutput(int outputType) {
    called("SetOutput(" + std::to_string(outputType) + ")");
    // With outputFixed set, the request is still recorded and reported as a success, but output
    // keeps its value. This lets GetOutput answer an output other than the one asked for.
    if (!gScript.outputFixed) gScript.output = outputType;
    return 1;
}

int FSOUND_GetOutput() {
    called("GetOutput");
    return gScript.output;
}

int FSOUND_GetNumDrivers() {
    called("GetNumDrivers");
    return int(gScript.drivers.size());
}

const char* FSOUND_GetDriverName(int driver) {
    called("GetDriverName(" + std::to_string(driver) + ")");
    // A null name comes back for an index outside drivers and for unnamedDriver. For example, with
    // two drivers and unnamedDriver set to 1, only driver 0 has a name.
    if (driver < 0 || driver >= int(gScript.drivers.size()) || driver == gScript.unnamedDriver)
        return nullptr;
    return gScript.drivers[driver].c_str();
}

signed char FSOUND_SetDriver(int driver) {
    called("SetDriver(" + std::to_string(driver) + ")");
    return 1;
}

signed char FSOUND_Init(int mixRate, int maxSoftwareChannels, unsigned int flags) {
    called("Init(" + std::to_string(mixRate) + "," + std::to_string(maxSoftwareChannels) + "," +
           std::to_string(flags) + ")");
    return gScript.initResult;
}

int FSOUND_GetError() {
    called("GetError");
    return gScript.error;
}

FSOUND_STREAM* FSOUND_Stream_Create(FSOUND_STREAMCALLBACK callback, int length, unsigned int mode,
                                    int sampleRate, void* userData) {
    called("Stream_Create");
    // The callback and its arguments are kept so that a test can call the callback itself.
    gScript.callback = callback;
    gScript.length = length;
    gScript.mode = mode;
    gScript.sampleRate = sampleRate;
    gScript.userData = userData;
    return gScript.stream;
}

int FSOUND_Stream_Play(int channel, FSOUND_STREAM* stream) {
    // The %p formatting makes the line carry the handle Stream_Create returned, so a test can
    // match the two.
    called("Stream_Play(" + std::to_string(channel) + "," + pointerText(stream) + ")");
    return gScript.playResult;
}

signed char FSOUND_Stream_SetMidiCallback(FSOUND_STREAM*, FSOUND_MIDICALLBACK callback, void*) {
    gScript.midiCallback = callback;
    return 1;
}

int FSOUND_Stream_GetBufferOffset(FSOUND_STREAM*) {
    return gScript.bufferOffset;
}

signed char FSOUND_Stream_Close(FSOUND_STREAM* stream) {
    called("Stream_Close(" + pointerText(stream) + ")");
    return 1;
}

void FSOUND_Close() {
    called("Close");
}

SoundStats FSOUND_GetStats() {
    return {};
}

bool keyWaiting() {
    // The hook runs before the answer, so any keys it queues count in this same test.
    if (gScript.beforeKeyTest) gScript.beforeKeyTest();
    return !gScript.keys.empty();
}

void waitForKey(int) {} // the scripted keys are all there at once

int readKey() {
    if (gScript.keys.empty()) {
        // Running out of scripted keys ends the process with OUT_OF_KEYS instead of blocking,
        // which a death test can check.
        std::fprintf(stderr, "readKey: no scripted key left\n");
        std::exit(OUT_OF_KEYS);
    }
    const int key = gScript.keys.front();
    gScript.keys.pop_front();
    // The line is written only after the key is taken, as "readKey " followed by the key's number.
    called("readKey " + std::to_string(key));
    return key;
}
