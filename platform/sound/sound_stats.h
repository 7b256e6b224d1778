#pragma once

// Figures of the playing stream (or of the last one), for tests and benchmarks; the
// program never prints them.
struct SoundStats {
    int glitches;     // dropouts seen since the stream started: underruns of the device or
                      // of the sound server, stalls seen against the clock, a lost device
    int queueFrames;  // frames queued ahead of the speaker, grown after a glitch to hold it
    int periodFrames; // frames asked of the callback per call
    int delayFrames;  // frames from the last one written to the speaker, as reported by the
                      // device or by the sound server (its own latency included)
};

SoundStats FSOUND_GetStats(); // main thread, while or after a stream plays
