// Plays an arbitrary byte string as MIDI into the program through the sound library's
// stream, as its inputs hand it on: chunks of any length straight to the stream's MIDI
// entry (a server's port gives whole messages; these need not be), or bytes parsed as a
// raw device's into the stamped queue, with frames rendered between them. Then all notes
// off must leave the note released, and all sound off silence, whatever came before.
#include "audio/fill_stream.hpp"
#include "audio/globals.hpp"
#include "audio/midi_in.hpp"
#include "common/midi_parser.hpp"
#include "platform/sound/renderer.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int STREAM_FRAMES = 1024;
sound::Renderer* stream = nullptr;
std::int16_t silence[2 * STREAM_FRAMES];

void send(const std::uint8_t* bytes, int size) {
    stream->applyMidi(bytes, size);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    gInstrument = new Instrument; // never freed, as in the program
    gSynth = &gInstrument->synth;
    pointAtFirstVoice();
    gVca = &gInstrument->vca;
    stream = new sound::Renderer(nullptr, fillStream, nullptr, STREAM_FRAMES, 44100);
    stream->setMidi(playMidi, nullptr);
    stream->grant({512, 256});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::uint8_t allSoundOff[] = {0xB0, 120, 0}, allNotesOff[] = {0xB0, 123, 0},
                       resetControllers[] = {0xB0, 121, 0};
    send(allSoundOff, 3); // every input starts from silence, no key held
    send(resetControllers, 3);
    MidiParser device; // a raw device's parser, as its input keeps one
    std::int16_t frames[2 * STREAM_FRAMES];
    for (std::size_t i = 0; i < size;) {
        const int control = data[i++];
        const int length = std::min<int>(control % 8 + 1, int(size - i));
        if (control & 0x80) {
            send(data + i, length);
        } else {
            for (int j = 0; j < length; ++j) {
                MidiMessage message{};
                if (!device.feed(data[i + j], message)) continue;
                const std::uint8_t whole[] = {message.status, message.data1, message.data2};
                stream->stampedMidi.arrive(0, whole, midiMessageLength(message.status));
            }
        }
        i += std::size_t(length);
        if (control & 0x40) stream->renderBlock(control % 64 + 1);
        if (control & 0x20) stream->render(frames, control % 32);
        printMidiNotices();
    }
    stream->renderBlock(1); // what is still queued plays
    send(allNotesOff, 3);
    stream->render(frames, 1);
    if (gVca->active != 0 && gVca->released == 0) std::abort(); // a note stuck
    send(allSoundOff, 3);
    stream->render(frames, 64);
    for (int k = 0; k < 2 * 64; ++k)
        if (frames[k] != silence[k]) std::abort(); // sound after all sound off
    printMidiNotices();
    return 0;
}
