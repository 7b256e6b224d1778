#pragma once

// Figures of the playing stream (or of the last one), for tests and benchmarks; the
// program never prints them. They belong to the stream: a change of route or a lost
// and found server keeps them.
struct SoundStats {
    int glitches;           // dropouts since the stream started: underruns of the device or
                            // of the sound server, stalls seen against the clock, cycles
                            // missed, a lost device
    int freezes;            // stalls of 20 ms or more seen (of the machine or the callback)
    int queueFrames;        // frames kept ahead of the speaker now
    int longestQueueFrames; // the longest queue kept since the stream started
    int periodFrames;       // frames asked of the callback per call
    int delayFrames;        // frames from the last one rendered to the speaker, as reported
                            // by the device or by the sound server (its own latency included)
    int midiLost;           // MIDI messages that reached the stream and were not played: a
                            // full queue, a route that ended with them on their way
};

SoundStats FSOUND_GetStats(); // main thread, while or after a stream plays
