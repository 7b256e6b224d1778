#pragma once

#include "platform/sound/fsound.h"

#include <string>

// The index of the driver of the output in force called `name`, or of the first whose
// name begins "name (" (ALSA's devices carry their description); -1 when none is.
inline int driverNamed(const std::string& name) {
    for (int i = 0; i < FSOUND_GetNumDrivers(); ++i) {
        const std::string shown = FSOUND_GetDriverName(i);
        if (shown == name || shown.rfind(name + " (", 0) == 0) return i;
    }
    return -1;
}
