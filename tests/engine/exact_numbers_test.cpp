// The engine's numbers to the last bit over long runs, whatever the compiler's target: a
// multiply fused with an add (FMA, on x86-64-v3 or any 64-bit ARM) rounds once where the
// arithmetic rounds twice, and a run drifts from the first frame that differs. The
// fingerprints come from a build without FMA, whose every step the other engine tests
// check against its formula.
#include "engine/synth.hpp"
#include "engine/vca.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace {

// FNV-1a over the bits of every frame's synth sample and envelope level.
struct Fingerprint {
    std::uint64_t hash = 14695981039346656037u;
    void add(float value) {
        const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
        for (int shift = 0; shift < 32; shift += 8) {
            hash ^= (bits >> shift) & 0xffu;
            hash *= 1099511628211u;
        }
    }
};

// A synth and an envelope that live to the end of the test program, as the program's own.
struct Engine {
    Synth* synth;
    Vca* vca;
};

Engine newEngine() {
    static auto* engines = new std::vector<Engine>;
    testing::internal::CaptureStdout(); // the listing and TRIG
    Engine engine{new Synth, new Vca};
    engine.vca->trig();
    testing::internal::GetCapturedStdout();
    engines->push_back(engine);
    return engine;
}

TEST(ExactNumbers, LongRunsKeepTheirFingerprints) {
    struct Case {
        const char* name;
        std::function<void(Synth&, Vca&)> setUp;
        std::uint64_t fingerprint;
    };
    const auto lfo = [](Synth& synth, int j) -> Vco& { return *synth.voices[0].mods[j]; };
    const Case cases[] = {
        {"default patch, modulators at rest", [](Synth&, Vca&) {}, 0xf895cd5ac1109f15u},
        {"every modulator moving",
         [&](Synth& synth, Vca&) {
             const float hz[] = {5.0f, 3.0f, 0.5f}, ampl[] = {0.1f, 0.3f, 0.7f};
             for (int j = 0; j < 3; ++j) {
                 lfo(synth, j).freq = hz[j];
                 lfo(synth, j).ampl = ampl[j];
             }
         },
         0xcf7a79069cd71bc7u},
        {"saw with offset carrier, square and saw modulators, a sustain",
         [&](Synth& synth, Vca& vca) {
             synth.voices[0].carrier->wave = SAW_OFFSET;
             lfo(synth, 0).wave = SQUARE;
             lfo(synth, 0).freq = 7.0f;
             lfo(synth, 1).wave = SAW;
             lfo(synth, 1).freq = 2.5f;
             lfo(synth, 1).ampl = 0.05f;
             vca.sustain = 0.3f;
         },
         0xfee97cf6cc9ed820u},
        {"noise carriers, frequency modulated around 440 Hz",
         [&](Synth& synth, Vca&) {
             synth.voices[0].carrier->wave = NOISE;
             synth.voices[1].carrier->wave = NOISE;
             lfo(synth, 1).freq = 11.0f;
             lfo(synth, 1).ampl = 0.02f;
         },
         0xc0c43a1bfb52371fu},
    };
    constexpr int FRAMES = 3 * 44100; // past the first envelope's end
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine engine = newEngine();
        c.setUp(*engine.synth, *engine.vca);
        Fingerprint fingerprint;
        // In a new thread, so that the noise draws start from the generator's first state.
        std::thread([&] {
            for (int frame = 0; frame < FRAMES; ++frame) {
                engine.vca->tick();
                engine.synth->tick();
                fingerprint.add(engine.synth->out);
                fingerprint.add(engine.vca->level);
            }
        }).join();
        EXPECT_EQ(fingerprint.hash, c.fingerprint) << std::hex << "0x" << fingerprint.hash;
    }
}

} // namespace
