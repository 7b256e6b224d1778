#include "engine/vca.hpp"

#include <cstdio>
#include <thread>

void Vca::trig() {
    std::printf("\nTRIG\n");
    // Take the envelope's state from the rendering thread, waiting out a frame being stored.
    std::uint32_t note = restarts.load(std::memory_order_acquire);
    while (note % 2 != 0 || !restarts.compareExchange(note, note + 1)) {
        std::this_thread::yield();
        note = restarts.load(std::memory_order_acquire);
    }
    level = 0.0f;
    active = 1;
    clock = 0.0f;
    released = 0;
    loudness = 1.0f; // window keys and random pairs play at full velocity
    restarts.store(note + 2, std::memory_order_release); // a new note
}

bool Vca::trigFromRenderer(float noteLoudness) {
    std::uint32_t note = restarts.load(std::memory_order_acquire);
    if (note % 2 != 0 || !restarts.compareExchange(note, note + 1)) return false;
    level = 0.0f;
    active = 1;
    clock = 0.0f;
    released = 0;
    loudness = noteLoudness;
    restarts.store(note + 2, std::memory_order_release);
    return true;
}

void Vca::silenceFromRenderer() {
    std::uint32_t note = restarts.load(std::memory_order_acquire);
    if (note % 2 != 0 || !restarts.compareExchange(note, note + 1)) return;
    // Past the attack, a released envelope holds its clock and only fades: from level 0
    // it stays silent until the next note.
    if (clock < attack) clock = float(attack);
    level = 0.0f;
    active = 1;
    released = 1;
    restarts.store(note, std::memory_order_release); // the same note, silenced
}

void Vca::untrig() {
    std::printf("UNTRIG\n");
    released = 1;
}

void Vca::print() const {
    std::printf("VCA [%f][%f][%f] \n", double(attack), double(decay), double(sustain));
}
