#pragma once

// The console keyboard: single keys without echo and without Enter, Ctrl-S and Ctrl-Q
// among them. The ending signals and suspension give the terminal back by themselves;
// at exit the program calls restoreTerminal. Standard input that is not a terminal
// works too: keys are then the bytes that arrive.

// True when a key is waiting; never blocks. False at the end of input. Main thread.
bool keyWaiting();
// Waits up to `ms` milliseconds for a key to be waiting, without taking it; after the end
// of input it only waits. Main thread.
void waitForKey(int ms);
// Waits for one key and returns its byte (0 to 255). At the end of input the process
// ends as ESC at a menu does, with exit code 0. Main thread.
int readKey();
// Gives the terminal back as it was found, if keys were on. From the program's exit
// handler; any thread, async-signal-safe.
void restoreTerminal();
