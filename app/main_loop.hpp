#pragma once

// The main loop on the main thread, once the stream plays: each pass pumps the window's
// events, asks for a new note pair when the envelope has run out and hands a waiting
// console key to handleConsoleKey. After the pass of the console key "." it closes the
// stream and then the sound library, and returns main's exit code, 0. When it `waits`, a
// pass with no console key waits up to a millisecond for one instead of going round at
// once: window keys and the end of a note are still seen within a millisecond, and the
// main thread leaves the machine to the sound.
int playUntilDot(bool waits = false);
