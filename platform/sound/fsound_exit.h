#pragma once

// The library's step in the process's exit, which the program orders with its other
// steps. Stops the mixer thread and closes its device when a stream plays, so that the
// callback never runs on what later steps free; does nothing otherwise. Main thread,
// from an exit handler.
void FSOUND_StopAtExit();
