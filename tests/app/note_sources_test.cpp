// The window keys, the random pairs and MIDI play one mono instrument: the most recent key
// pressed sounds, and no source's release cuts a key another still holds. Each case is a
// player's steps in order, with what the program prints and what then sounds.
#include "app/pump_events.hpp"
#include "audio/fill_stream.hpp"
#include "audio/globals.hpp"
#include "audio/midi_in.hpp"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

auto* const everBuilt = new std::vector<void*>;

enum Kind {
    KEY_DOWN,    // a window key: `key`
    KEY_UP,      // a window key: `key`
    RANDOM_PAIR, // the main loop's re-trigger event
    MIDI,        // `bytes`, one whole message, as the library hands it on
    RENDER,      // a buffer of 64 frames
};

struct Step {
    Kind kind;
    SDLKey key = SDLK_UNKNOWN;
    std::vector<std::uint8_t> bytes = {};
    std::string printed = "";
    int note0 = -1;    // voice 0's note afterwards; -1: not checked
    int released = -1; // the envelope's released flag afterwards; -1: not checked
};

Step down(SDLKey key, std::string printed, int note0) {
    return {KEY_DOWN, key, {}, printed, note0, 0};
}
Step up(SDLKey key, std::string printed, int note0, int released) {
    return {KEY_UP, key, {}, printed, note0, released};
}
Step midi(std::vector<std::uint8_t> bytes, std::string printed, int note0 = -1, int released = -1) {
    return {MIDI, SDLK_UNKNOWN, bytes, printed, note0, released};
}
Step render(std::string printed = "", int note0 = -1, int released = -1) {
    return {RENDER, SDLK_UNKNOWN, {}, printed, note0, released};
}
Step randomPair() {
    return {RANDOM_PAIR, SDLK_UNKNOWN, {}, "UNTRIG\n\nTRIG\n", -1, 0};
}

const std::string TRIG = "\nTRIG\n", UNTRIG = "UNTRIG\n";
// MIDI 69 plays note 58 (440 Hz, as the window key z); 71 plays 60.
const std::vector<std::uint8_t> ON_69{0x90, 69, 127}, OFF_69{0x80, 69, 0}, ON_71{0x90, 71, 100},
    OFF_71{0x80, 71, 0}, PEDAL_DOWN{0xB0, 64, 127}, PEDAL_UP{0xB0, 64, 0},
    ALL_NOTES_OFF{0xB0, 123, 0}, RESET_CONTROLLERS{0xB0, 121, 0}, ALL_SOUND_OFF{0xB0, 120, 0},
    WHEEL_UP{0xE0, 0x7F, 0x7F};

class NoteSources : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
        ASSERT_NE(SDL_SetVideoMode(64, 64, 0, SDL_ANYFORMAT), nullptr) << SDL_GetError();
    }

    // A fresh program whose MIDI holds nothing: all sound off forgets every key and the
    // pedal, and a render takes in the window keys' releases so far.
    void SetUp() override {
        ::testing::internal::CaptureStdout();
        gInstrument = new Instrument; // never freed, as in the program
        gSynth = &gInstrument->synth;
        gVca = &gInstrument->vca;
        everBuilt->push_back(gSynth);
        everBuilt->push_back(gVca);
        send(ALL_SOUND_OFF);
        send(RESET_CONTROLLERS);
        renderFrames(0);
        printMidiNotices();
        ::testing::internal::GetCapturedStdout();
        *gVca = Vca();
        SDL_Event stale;
        while (SDL_PollEvent(&stale)) {
        }
    }

    static void send(const std::vector<std::uint8_t>& bytes) {
        playMidi(nullptr, bytes.data(), int(bytes.size()), nullptr);
    }

    static void renderFrames(int frames) {
        std::vector<unsigned char> buffer(std::size_t(frames) * 4 + 4);
        fillStream(nullptr, buffer.data(), frames * 4, nullptr);
    }

    static void pushKey(Uint8 type, SDLKey key) {
        SDL_Event event{};
        event.type = type;
        event.key.type = type;
        event.key.keysym.sym = key;
        ASSERT_EQ(SDL_PushEvent(&event), 0);
    }

    // Plays one step, as the main loop and the rendering thread would, and returns what
    // was printed.
    static std::string play(const Step& step) {
        ::testing::internal::CaptureStdout();
        switch (step.kind) {
        case KEY_DOWN: pushKey(SDL_KEYDOWN, step.key); break;
        case KEY_UP: pushKey(SDL_KEYUP, step.key); break;
        case RANDOM_PAIR: pushRetrigger(); break;
        case MIDI: send(step.bytes); break;
        case RENDER: renderFrames(64); break;
        }
        pumpEvents();
        printMidiNotices();
        return ::testing::internal::GetCapturedStdout();
    }
};

TEST_F(NoteSources, StepsAndWhatSounds) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"a MIDI key held through a window key sounds again once it comes up",
         {midi(ON_69, TRIG, 58, 0), down(SDLK_x, TRIG, 63), up(SDLK_x, UNTRIG, 63, 1),
          render(TRIG, 58, 0), midi(OFF_69, UNTRIG, 58, 1), render("", 58, 1)}},
        {"a window key held through a MIDI key sounds again once it comes up",
         {down(SDLK_x, TRIG, 63), midi(ON_69, TRIG, 58, 0), midi(OFF_69, TRIG, 63, 0),
          render("", 63, 0), up(SDLK_x, UNTRIG, 63, 1), render("", 63, 1)}},
        {"a window key let go under a later MIDI key does not cut it",
         {down(SDLK_x, TRIG, 63), midi(ON_69, TRIG, 58, 0), up(SDLK_x, "", 58, 0),
          render("", 58, 0), midi(OFF_69, UNTRIG, 58, 1)}},
        {"a MIDI key let go under a later window key does not cut it",
         {midi(ON_69, TRIG, 58, 0), down(SDLK_c, TRIG, 65), midi(OFF_69, "", 65, 0),
          up(SDLK_c, UNTRIG, 65, 1), render("", 65, 1)}},
        {"MIDI's release does not cut a random pair",
         {midi(ON_69, TRIG, 58, 0), randomPair(), midi(OFF_69, "", -1, 0), render("", -1, 0)}},
        {"MIDI keys in legato under a window key: the last one held comes back",
         {midi(ON_69, TRIG, 58, 0), midi(ON_71, TRIG, 60, 0), down(SDLK_b, TRIG, 68),
          midi(OFF_71, "", 68, 0), up(SDLK_b, UNTRIG, 68, 1), render(TRIG, 58, 0),
          midi(OFF_69, UNTRIG, 58, 1)}},
        {"the route lost mid-note: released, and its late note-off finds nothing",
         {midi(ON_69, TRIG, 58, 0), midi(ALL_NOTES_OFF, UNTRIG, 58, 1), midi(OFF_69, "", 58, 1),
          down(SDLK_z, TRIG, 58), up(SDLK_z, UNTRIG, 58, 1), render("", 58, 1)}},
        {"the route lost under a window key's note: the note plays on",
         {midi(ON_69, TRIG, 58, 0), down(SDLK_x, TRIG, 63), midi(ALL_NOTES_OFF, "", 63, 0),
          up(SDLK_x, UNTRIG, 63, 1), render("", 63, 1)}},
        {"the route lost under a held window key: back to the window key",
         {down(SDLK_x, TRIG, 63), midi(ON_69, TRIG, 58, 0), midi(ALL_NOTES_OFF, TRIG, 63, 0),
          up(SDLK_x, UNTRIG, 63, 1)}},
        {"the pedal with all notes off: released, and the pedal forgotten",
         {midi(PEDAL_DOWN, ""), midi(ON_69, TRIG, 58, 0), midi(OFF_69, "", 58, 0),
          midi(ALL_NOTES_OFF, UNTRIG, 58, 1), midi(PEDAL_UP, "", 58, 1), midi(ON_71, TRIG, 60, 0),
          midi(OFF_71, UNTRIG, 60, 1)}},
        {"reset all controllers lifts the pedal, the key held sounds on",
         {midi(PEDAL_DOWN, ""), midi(ON_69, TRIG, 58, 0), midi(RESET_CONTROLLERS, "", 58, 0),
          midi(OFF_69, UNTRIG, 58, 1)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i + 1));
            EXPECT_EQ(play(step), step.printed);
            if (step.note0 >= 0) {
                EXPECT_EQ(int(gSynth->voices[0].note), step.note0);
            }
            if (step.released >= 0) {
                EXPECT_EQ(int(gVca->released), step.released);
            }
        }
    }
}

TEST_F(NoteSources, ResetAllControllersCentresTheWheel) {
    play(midi(ON_69, TRIG));
    play(midi(WHEEL_UP, ""));
    EXPECT_GT(float(gSynth->bend), 1.1f);
    play(midi(RESET_CONTROLLERS, ""));
    EXPECT_EQ(float(gSynth->bend), 1.0f);
    EXPECT_EQ(int(gVca->released), 0) << "the key is still held";
}

// A host's panic button: silent from the next frame, no fade, and no random pair starts
// afterwards (the envelope stays active, a released note that has faded).
TEST_F(NoteSources, AllSoundOffSilencesAtOnce) {
    for (const float sustain : {0.0f, 0.5f}) {
        SCOPED_TRACE(sustain);
        SetUp();
        gVca->sustain = sustain;
        play(midi(ON_69, TRIG));
        renderFrames(4000); // well into the decay
        ASSERT_GT(float(gVca->level), 0.1f);
        EXPECT_EQ(play(midi(ALL_SOUND_OFF, "")), UNTRIG);
        for (int i = 0; i < 20; ++i) {
            renderFrames(44100 / 20);
            ASSERT_EQ(float(gVca->level), 0.0f) << "after " << (i + 1) * 50 << " ms";
            ASSERT_EQ(int(gVca->active), 1) << "a random pair would start";
        }
        EXPECT_EQ(play(midi(OFF_69, "")), "") << "the key was forgotten";
        EXPECT_EQ(play(down(SDLK_z, TRIG, 58)), TRIG);
        renderFrames(100);
        EXPECT_GT(float(gVca->level), 0.0f) << "the next note plays";
        play(up(SDLK_z, UNTRIG, 58, 1));
    }
}

} // namespace
