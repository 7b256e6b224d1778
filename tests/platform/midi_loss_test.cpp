// MIDI that reaches the stream is played, or counted and answered by all notes off after
// whatever came before it, so that a lost note-off never leaves a note sounding; and a
// buffer rendered in pieces around MIDI tells each piece where it starts.
#include "platform/sound/renderer.hpp"
#include "platform/sound/server_calls.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using sound::Renderer;
using sound::StampedMidi;

// What the stream's callbacks saw, in order: "render@OFFSET" for each render, the bytes
// in hex for each MIDI message.
struct Seen {
    Renderer* stream = nullptr;
    std::vector<std::string> events;
    bool applyDuringRender = false; // a message that comes while another thread renders
};

signed char fill(FSOUND_STREAM*, void* buffer, int length, void* self) {
    auto* seen = static_cast<Seen*>(self);
    seen->events.push_back("render@" + std::to_string(seen->stream->bufferOffset()));
    static_cast<void>(buffer);
    static_cast<void>(length);
    if (seen->applyDuringRender) {
        const std::uint8_t on[] = {0x90, 60, 100};
        seen->stream->applyMidi(on, 3);
    }
    return 1;
}

void midi(FSOUND_STREAM*, const unsigned char* bytes, int size, void* self) {
    std::string text;
    for (int i = 0; i < size; ++i) {
        static const char hex[] = "0123456789ABCDEF";
        text += (i > 0 ? " " : "");
        text += hex[bytes[i] >> 4];
        text += hex[bytes[i] & 0xF];
    }
    static_cast<Seen*>(self)->events.push_back(text);
}

struct Stream {
    Seen seen;
    Renderer renderer{nullptr, fill, &seen, 1024, 44100};
    Stream() {
        seen.stream = &renderer;
        renderer.setMidi(midi, &seen);
        renderer.grant({512, 256});
    }
};

const std::uint8_t NOTE_ON[] = {0x90, 60, 100}, NOTE_OFF[] = {0x80, 60, 0};

TEST(MidiLoss, MessageThatFindsAnotherThreadRenderingIsCountedAndAnswered) {
    Stream stream;
    int16_t samples[2 * 64];
    stream.seen.applyDuringRender = true;
    stream.renderer.render(samples, 64);
    stream.seen.applyDuringRender = false;
    EXPECT_EQ(int(stream.renderer.midiLost), 1);
    stream.renderer.render(samples, 64);
    stream.renderer.render(samples, 64);
    EXPECT_EQ(stream.seen.events,
              (std::vector<std::string>{"render@0", "B0 7B 00", "render@0", "render@0"}));
}

TEST(MidiLoss, RouteEndDropsWhatIsQueuedAndReleases) {
    Stream stream;
    stream.renderer.stampedMidi.arrive(1, NOTE_ON, 3);
    stream.renderer.stampedMidi.arrive(2, NOTE_OFF, 3);
    stream.renderer.endMidiRoute();
    EXPECT_EQ(int(stream.renderer.midiLost), 2);
    EXPECT_EQ(stream.renderer.stampedMidi.peek(), nullptr);
    EXPECT_EQ(stream.seen.events, (std::vector<std::string>{"B0 7B 00"}));
}

// The queue full in the middle of a player's notes: what got in plays, in order, and the
// release for what was lost comes after it, so the last note kept cannot stick.
TEST(MidiLoss, FullQueueReleasesAfterTheMessagesKept) {
    Stream stream;
    StampedMidi& queue = stream.renderer.stampedMidi;
    int kept = 0;
    while (queue.arrive(0, kept % 2 == 0 ? NOTE_ON : NOTE_OFF, 3))
        ++kept;
    EXPECT_EQ(kept, 512);
    EXPECT_FALSE(queue.arrive(0, NOTE_OFF, 3)); // the note-off of the last note-on kept
    EXPECT_EQ(queue.takeLosses(), 0) << "not before the messages ahead of it";
    stream.renderer.renderBlock(256); // stamped long ago: all play at the block's start
    ASSERT_EQ(stream.seen.events.size(), 512u + 2u);
    EXPECT_EQ(stream.seen.events[510], "90 3C 64");
    EXPECT_EQ(stream.seen.events[511], "80 3C 00");
    EXPECT_EQ(stream.seen.events[512], "B0 7B 00") << "the release after every kept message";
    EXPECT_EQ(stream.seen.events[513], "render@0");
    EXPECT_EQ(int(stream.renderer.midiLost), 2);
}

TEST(MidiLoss, QueueKeepsOrderAcrossItsEnd) {
    StampedMidi queue;
    int next = 0, expected = 0;
    for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < 300; ++i, ++next) {
            const std::uint8_t message[] = {0xB0, std::uint8_t(next % 128), 0};
            ASSERT_TRUE(queue.arrive(next, message, 3));
        }
        while (const StampedMidi::Message* message = queue.peek()) {
            ASSERT_EQ(message->ns, expected);
            ASSERT_EQ(message->bytes[1], expected % 128);
            queue.pop();
            ++expected;
        }
    }
    EXPECT_EQ(queue.takeLosses(), 0);
}

// A server's cycle split by MIDI at frames 0, 10, 50 (twice) and 100: each piece knows
// where in the cycle it starts, and the next cycle starts again at 0.
TEST(MidiLoss, PiecesOfACycleKnowTheirOffset) {
    Stream stream;
    sound::ServerCalls calls;
    ASSERT_TRUE(calls.setServerRate(44100, 44100));
    calls.arm(stream.renderer, true);
    const sound::MidiEvent events[] = {
        {0, NOTE_ON, 3}, {10, NOTE_OFF, 3}, {50, NOTE_ON, 3}, {50, NOTE_OFF, 3}, {100, NOTE_ON, 3}};
    float left[128], right[128];
    calls.renderCycle(sound::monotonicNs(), left, right, 128, events, 5);
    calls.renderCycle(sound::monotonicNs(), left, right, 128, nullptr, 0);
    EXPECT_EQ(
        stream.seen.events,
        (std::vector<std::string>{"90 3C 64", "render@0", "80 3C 00", "render@10", "90 3C 64",
                                  "80 3C 00", "render@50", "90 3C 64", "render@100", "render@0"}));
    calls.disarm();
}

} // namespace
