#pragma once

#include "common/midi_parser.hpp"
#include "platform/sound/stamped_midi.hpp"

#include <string>
#include <thread>

struct _snd_seq;
struct snd_midi_event;
struct _snd_seq_port_info;

namespace sound {

// MIDI for the outputs whose device carries none (PulseAudio, ALSA, NoSound), read on a
// thread of its own and stamped as it comes: the ALSA sequencer port "keysynth:midi_in",
// connected to every hardware MIDI source and to each that appears later, or to the one
// that KEYSYNTH_MIDI_SOURCE names ("none": to none, though patchbays may connect it); or,
// where KEYSYNTH_MIDI_SOURCE is a path, the raw MIDI bytes of that device or FIFO. With
// KEYSYNTH_MIDI_TRACE=1 it says on stderr what came and when (CLOCK_MONOTONIC seconds):
// "keysynth: MIDI in at 1234.567890123: 90 45 64".
class SequencerInput {
  public:
    SequencerInput() = default;
    ~SequencerInput() { stop(); }
    SequencerInput(const SequencerInput&) = delete;
    SequencerInput& operator=(const SequencerInput&) = delete;

    // Mixer thread: listens into `into`, unless it listens already. Without a sequencer
    // (no /dev/snd/seq) and without a raw device, there is nothing to listen to.
    void start(StampedMidi& into);
    // Mixer thread: stops listening and closes the port.
    void stop();
    // Mixer thread: true between a start() that found something to listen to and stop().
    bool listening() const { return thread_.joinable(); }

  private:
    static constexpr int PRIORITY = 11; // SCHED_FIFO, above the mixer: a stamp is taken at once

    bool openSequencer(const std::string& source);
    void closeSequencer();
    bool openDevice(const std::string& path);
    void run(); // the input's thread
    // Input thread: `size` bytes that came at `ns`, read by `parser` into whole messages
    // for the stream, and traced when asked.
    void take(int64_t ns, const std::uint8_t* bytes, int size, MidiParser& parser);
    void readDevice(int64_t ns);
    void readSequencer(int64_t ns);
    // Connects the port to `port`'s client and port when it is a source to follow.
    void connectIfSource(const _snd_seq_port_info* port);
    void connectNamed();

    StampedMidi* into_ = nullptr;
    std::string named_;        // the sequencer source asked for by name; empty for all
    bool connectsAll_ = false; // every hardware source, as it appears
    _snd_seq* seq_ = nullptr;
    snd_midi_event* decoder_ = nullptr; // sequencer events to MIDI bytes
    int port_ = -1;
    int device_ = -1; // a raw MIDI device's descriptor
    // Each source its own: a device's running status never reads the sequencer's bytes.
    MidiParser deviceParser_;
    MidiParser sequencerParser_;
    int stopFd_ = -1;
    bool trace_ = false; // KEYSYNTH_MIDI_TRACE=1: each arrival and its time on stderr
    std::thread thread_;
};

} // namespace sound
