#pragma once

// The sound library: a pull stream of 16-bit signed stereo frames whose callback is
// called for every buffer the output needs, one call at a time: on the library's own
// mixer thread (ALSA, PulseAudio's client library, NoSound, which paces it by the clock
// without a device), or on a sound server's real-time thread (PipeWire, JACK).

// Output types.
enum {
    FSOUND_OUTPUT_NOSOUND = 0,
    FSOUND_OUTPUT_WINMM = 1,  // not on this platform
    FSOUND_OUTPUT_DSOUND = 2, // not on this platform
    FSOUND_OUTPUT_OSS = 4,
    FSOUND_OUTPUT_ESD = 5, // not on this platform
    FSOUND_OUTPUT_ALSA = 6,
    FSOUND_OUTPUT_ASIO = 7, // not on this platform
};

// Error codes, as FSOUND_GetError reports the last failure.
enum {
    FSOUND_ERR_NONE = 0,
    FSOUND_ERR_BUSY = 1, // command not allowed after FSOUND_Init
    FSOUND_ERR_UNINITIALIZED = 2,
    FSOUND_ERR_INIT = 3, // the output device cannot be opened or configured
    FSOUND_ERR_ALLOCATED = 4,
    FSOUND_ERR_PLAY = 5,
    FSOUND_ERR_OUTPUT_FORMAT = 6,
    FSOUND_ERR_COOPERATIVELEVEL = 7,
    FSOUND_ERR_CREATEBUFFER = 8,
    FSOUND_ERR_FILE_NOTFOUND = 9,
    FSOUND_ERR_FILE_FORMAT = 10,
    FSOUND_ERR_FILE_BAD = 11,
    FSOUND_ERR_MEMORY = 12,
    FSOUND_ERR_VERSION = 13,
    FSOUND_ERR_INVALID_PARAM = 14,
    FSOUND_ERR_NO_EAX = 15,
    FSOUND_ERR_CHANNEL_ALLOC = 16,
    FSOUND_ERR_RECORD = 17,
    FSOUND_ERR_MEDIAPLAYER = 18,
};

// Stream mode bits: 16-bit samples, signed, stereo (interleaved).
enum : unsigned int {
    FSOUND_16BITS = 0x00000010,
    FSOUND_STEREO = 0x00000040,
    FSOUND_SIGNED = 0x00000100,
    FSOUND_STREAMBUFFER = 0x01000000, // a stream filled buffer by buffer by its callback
};

struct FSOUND_STREAM;

// Fills `buffer` with `length` bytes of frames. Runs on the mixer thread or on a sound
// server's real-time thread, never on two at once.
using FSOUND_STREAMCALLBACK = signed char (*)(FSOUND_STREAM* stream, void* buffer, int length,
                                              void* userData);

// Takes one MIDI message (its `size` bytes, whole: a status byte and its data) that
// reached the playing stream. Runs on the thread that renders, between the callback's
// calls for the frames before the message and for those after it; never at the same time
// as the stream's callback. Each input (a server's MIDI port, the sequencer, a raw
// device) is parsed on its own, so that one's running status never reads another's
// bytes. Where MIDI may have been lost (a route that carried it ended, a queue was full),
// the callback is handed all notes off (B0 7B 00) before the frames that follow, so that
// no key is left held whose note-off can no longer come.
using FSOUND_MIDICALLBACK = void (*)(FSOUND_STREAM* stream, const unsigned char* bytes, int size,
                                     void* userData);

// Main-thread calls, every function below; none may come from the stream's callback.
// Truth values are 1 for success, 0 for failure; every failure leaves its code for
// FSOUND_GetError, and a success leaves the last code alone.
float FSOUND_GetVersion(); // 3.74
// ALSA (in force at start) or NoSound; any other type: 0, FSOUND_ERR_INVALID_PARAM, and
// the output stays. After FSOUND_Init: FSOUND_ERR_BUSY.
signed char FSOUND_SetOutput(int outputType);
int FSOUND_GetOutput();
// The output's drivers, listed once and then kept; ALSA's "default" comes first.
int FSOUND_GetNumDrivers();
const char* FSOUND_GetDriverName(int driver); // null for an index out of range
signed char FSOUND_SetDriver(int driver);
// Checks that the driver's device opens at `mixRate` (8000 to 192000 Hz); fails with
// FSOUND_ERR_INIT when it does not.
signed char FSOUND_Init(int mixRate, int maxSoftwareChannels, unsigned int flags);
int FSOUND_GetError();
// `length` bytes (a multiple of 4, up to 16 MiB) of 16-bit signed stereo frames,
// `mode` holding FSOUND_16BITS | FSOUND_STEREO | FSOUND_SIGNED. The callback is asked
// for blocks of the device's period, never longer than `length`.
FSOUND_STREAM* FSOUND_Stream_Create(FSOUND_STREAMCALLBACK callback, int length, unsigned int mode,
                                    int sampleRate, void* userData);
// Starts the mixer thread on `channel` (-1: any) and returns the channel, or -1. One
// stream plays at a time: another fails with FSOUND_ERR_ALLOCATED.
int FSOUND_Stream_Play(int channel, FSOUND_STREAM* stream);
// MIDI in, this library's own addition: the outputs that carry MIDI beside their sound
// (JACK's and PipeWire's, each with a MIDI input port named after the client) hand every
// message to `callback` at the frame it belongs to. Before FSOUND_Stream_Play; a null
// callback takes none.
signed char FSOUND_Stream_SetMidiCallback(FSOUND_STREAM* stream, FSOUND_MIDICALLBACK callback,
                                          void* userData);
// From the stream's callback, on the rendering thread, this library's own addition: the
// frame of the output's buffer (a device's period, a server's cycle) at which the call's
// frames start. 0 for a buffer's first call; more where the buffer is rendered in pieces
// around MIDI messages. 0 for a null stream.
int FSOUND_Stream_GetBufferOffset(FSOUND_STREAM* stream);
// Stops the mixer thread, closes the device and frees the stream; an unknown or
// already closed stream fails with FSOUND_ERR_INVALID_PARAM. A process that exits while
// a stream plays stops it with FSOUND_StopAtExit (fsound_exit.h).
signed char FSOUND_Stream_Close(FSOUND_STREAM* stream);
// Closes every stream and the library.
void FSOUND_Close();
