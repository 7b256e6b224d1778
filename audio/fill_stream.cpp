#include "audio/fill_stream.hpp"

#include "audio/globals.hpp"
#include "audio/midi_in.hpp"

#include <SDL.h>

#include <cmath>
#include <cstdint>
#include <cstring>

// Runs on the rendering thread: no allocation, no lock but the surface's, no output. The
// window is cleared once a buffer: a buffer played in pieces around MIDI messages is
// cleared by its first piece only.
signed char fillStream(FSOUND_STREAM* stream, void* buffer, int length, void* /*userData*/) {
    if (FSOUND_Stream_GetBufferOffset(stream) == 0) clearScreen(gScreen);
    followWindowKeys();
    const int frames = length >> 2; // whole 4-byte frames; a negative length gives none
    auto* bytes = static_cast<unsigned char*>(buffer);
    const RandomStateInUse noise(gSynth->noiseState);
    for (int i = 0; i < frames; ++i) {
        const auto s = static_cast<std::uint16_t>(nextFrame(*gSynth, *gVca));
        const unsigned char low = s & 0xFF, high = s >> 8; // little-endian
        unsigned char* frame = bytes + 4 * i;
        frame[0] = low; // left
        frame[1] = high;
        frame[2] = low; // right
        frame[3] = high;
    }
    return 1;
}

// Runs on the rendering thread. The bytes past each row's pixels, up to the pitch, stay as they
// are.
void clearScreen(SDL_Surface* surface) {
    if (surface == nullptr) return;
    if (SDL_LockSurface(surface) != 0) return;
    const Uint32 black = SDL_MapRGB(surface->format, 0, 0, 0);
    const std::size_t rowBytes = std::size_t(surface->w) * surface->format->BytesPerPixel;
    auto* row = static_cast<unsigned char*>(surface->pixels);
    for (int y = 0; y < surface->h; ++y, row += surface->pitch)
        std::memset(row, black & 0xFF, rowBytes);
    SDL_UnlockSurface(surface);
}
