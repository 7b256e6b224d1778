#pragma once

// The main loop on the main thread, once the stream plays: each pass pumps the window's
// events, asks for a new note pair when the envelope has run out and hands a waiting
// console key to handleConsoleKey. After the pass of the console key "." it closes the
// stream and then the sound library, and returns main's exit code, 0.
int playUntilDot();
