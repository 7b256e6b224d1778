#!/usr/bin/python3
"""MIDI played on keysynth where its output carries none (PulseAudio here): read on an
input thread of its own, stamped as it comes and played a block later, so that notes
keep their spacing.

    sequencer_midi_test.py SUPPORT_DIR MIDI_PLAYER [--sequencer]

MIDI_PLAYER (tests/platform/midi_player.cpp) plays the program's engine on the default
driver, into a private PulseAudio (SUPPORT_DIR/pulse-null-sink.sh, whose sink records
every frame), a note-off silencing the note at once.

The source by default is a stand-in for the ALSA sequencer: a FIFO that
KEYSYNTH_MIDI_SOURCE names, read and stamped by the same input thread, into which this
test writes notes at random moments, noting the time of each write. What must hold:
- from each write to its onset at the sink, the delay stays within 0.1 ms from one note
  to the next, in the sink's time (a write that took longer than WRITE_NS itself, its
  moment unknown, is left out; the delay may step where the library changed its queue,
  and twice at each dropout it counted);
- MIDI 69 sounds at 440 Hz and MIDI 81 at 880 Hz;
- the player prints TRIG and UNTRIG once for each note, in order.

With --sequencer, aplaymidi plays the notes into the sequencer port "keysynth:midi_in"
instead; it needs the kernel's sequencer (/dev/snd/seq) and skips where it is absent.
The notes then keep the file's spacing within 0.5 ms.
"""

import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

import mido

from playing_player import Player

RATE = 44100
NOTES = 24
NOTE_LENGTH_S = 0.04    # from a note-on to its note-off
HELD_S = 0.4            # the two notes whose pitch is measured
SILENT_BEFORE = 64      # frames of silence a note must find before it
WRITE_NS = 50_000       # a write that took longer was held up: its moment is unknown
CONSTANT_NS = 100_000   # how constant the delay from write to sound must be
SINK_CLOCK_APART = 0.01 # the most the sink's clock may run apart from ours
FILE_SPACING_NS = 500_000
SKIP = 77


def note_on(key, velocity):
    return bytes([0x90, key, velocity])


def note_off(key):
    return bytes([0x80, key, 0])


def timed_keys():
    """The timed notes' keys and the gaps before them (s), the same in and out."""
    random.seed(12)
    return [(69 if i % 2 == 0 else 81, 0.08 + random.random() * 0.06) for i in range(NOTES)]


def write_file(path):
    """The notes as a MIDI file for aplaymidi, one tick a frame; their frames."""
    song = mido.MidiFile(ticks_per_beat=RATE // 2)  # 120 beats a minute: a tick a frame
    track = mido.MidiTrack()
    song.tracks.append(track)
    track.append(mido.MetaMessage("set_tempo", tempo=500000, time=0))
    at, last, frames = RATE // 2, 0, []
    for key, gap in timed_keys() + [(69, HELD_S), (81, HELD_S + 0.1)]:
        at += int(gap * RATE)
        length = int((HELD_S if len(frames) >= NOTES else NOTE_LENGTH_S) * RATE)
        track.append(mido.Message("note_on", note=key, velocity=100, time=at - last))
        track.append(mido.Message("note_off", note=key, velocity=0, time=length))
        last = at + length
        frames.append(at)
    song.save(path)
    return frames


def play_fifo(fifo):
    """Writes the notes into the FIFO; each note-on's write times (ns) before and after."""
    try:  # the writer, like the input thread, ahead of ordinary threads where allowed
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(20))
    except (OSError, AttributeError):
        pass
    out = os.open(fifo, os.O_WRONLY)
    sent = []
    for number, (key, gap) in enumerate(timed_keys() + [(69, HELD_S), (81, HELD_S + 0.1)]):
        time.sleep(gap)
        before = time.monotonic_ns()
        os.write(out, note_on(key, 100))
        sent.append((before, time.monotonic_ns()))
        time.sleep(HELD_S if number >= NOTES else NOTE_LENGTH_S)
        os.write(out, note_off(key))
    os.close(out)
    return sent


def inside(player_path, folder, sequencer):
    """Inside the test bed: the player, then the notes, then what the player printed."""
    fifo = os.path.join(folder, "midi.fifo")
    os.mkfifo(fifo)
    env = dict(os.environ, KEYSYNTH_MIDI_SOURCE="none" if sequencer else fifo)
    player = Player(player_path, "default", env)
    if not player.plays():
        print("FAIL: the player does not play")
        return 1
    time.sleep(0.5)
    status = 0
    if sequencer:
        song = os.path.join(folder, "notes.mid")
        write_file(song)
        status = subprocess.run(["aplaymidi", "-p", "keysynth:0", song]).returncode
    else:
        with open(os.path.join(folder, "sent"), "w") as out:
            for before, after in play_fifo(fifo):
                out.write("%d %d\n" % (before, after))
    time.sleep(0.3)
    printed = player.finish()
    with open(os.path.join(folder, "printed"), "w") as out:
        out.writelines(printed)
    if status != 0:
        print("FAIL: aplaymidi ended with %d" % status)
        return 1
    return 0


def fit(sent, delays):
    """A line through the delays against the time of their writes: its slope, and its value
    at the first write. The slope is the median of the slopes between notes at least a
    second apart; the value the median of what is left."""
    notes = sorted(delays)
    slopes = [(delays[b] - delays[a]) / (sent[b][0] - sent[a][0])
              for a in notes for b in notes if sent[b][0] - sent[a][0] >= 1e9]
    slope = statistics.median(slopes) if slopes else 0.0
    middle = statistics.median(delays[k] - slope * (sent[k][0] - sent[0][0]) for k in notes)
    return slope, middle


def main():
    support, player = sys.argv[1], sys.argv[2]
    sequencer = "--sequencer" in sys.argv[3:]
    if sequencer and not os.path.exists("/dev/snd/seq"):
        print("SKIP: no ALSA sequencer on this machine (/dev/snd/seq is absent); the "
              "stand-in source test covers the input's stamping and timing")
        return SKIP
    with tempfile.TemporaryDirectory() as folder:
        recording = os.path.join(folder, "sink.raw")
        inner = [sys.executable, __file__, "--inside", player, folder]
        if sequencer:
            inner.append("--sequencer")
        status = subprocess.run([os.path.join(support, "pulse-null-sink.sh"), "--record",
                                 recording, "--"] + inner).returncode
        if status != 0:
            print("FAIL: the run inside the test bed ended with %d" % status)
            return 1
        with open(recording, "rb") as f:
            data = f.read()
        left = memoryview(data[:len(data) // 4 * 4]).cast("h")[0::2]
        with open(os.path.join(folder, "printed")) as f:
            printed = f.readlines()
        sent = []
        if not sequencer:
            with open(os.path.join(folder, "sent")) as f:
                sent = [tuple(int(x) for x in line.split()) for line in f]
        frames = write_file(os.path.join(folder, "again.mid"))
    ok = True

    def expect(condition, what):
        nonlocal ok
        if not condition:
            print("FAIL: " + what)
        ok = ok and condition

    counted = [line.split() for line in printed if line.startswith("glitches ")]
    glitches = int(counted[-1][1]) if counted else 0
    print("the library counted %d dropouts" % glitches)
    # Onsets: the first sound after SILENT_BEFORE frames of silence, in order.
    onsets = []
    quiet = 0
    for i, value in enumerate(left):
        if value == 0:
            quiet += 1
            continue
        if quiet >= SILENT_BEFORE:
            onsets.append(i)
        quiet = 0
    print("%d onsets at the sink for %d notes" % (len(onsets), NOTES + 2))
    expect(len(onsets) == NOTES + 2, "each note starts once, after silence")
    if len(onsets) == NOTES + 2:
        if sequencer:
            off = [((onsets[k] - onsets[k - 1]) - (frames[k] - frames[k - 1])) * 1e9 / RATE
                   for k in range(1, NOTES)]
            print("onsets against the one before, less the file's spacing (ms): %s"
                  % " ".join("%.3f" % (x / 1e6) for x in off))
            wide = sum(abs(x) > FILE_SPACING_NS for x in off)
            expect(wide <= 2 * glitches, "notes keep the file's spacing within 0.5 ms")
        else:
            trusted = [k for k in range(NOTES + 2) if sent[k][1] - sent[k][0] <= WRITE_NS]
            expect(len(trusted) >= NOTES // 2, "most writes took no time")
            # The sink keeps its own clock, which runs apart from the monotonic one (this
            # test bed's by up to 0.2 %): the delay is constant in the sink's time, a
            # straight line in ours.
            delays = {k: onsets[k] * 1e9 / RATE - sent[k][0] for k in trusted}
            slope, middle = fit(sent, delays)
            off = {k: delays[k] - (middle + slope * (sent[k][0] - sent[0][0])) for k in trusted}
            print("the sink's clock against the monotonic one: %+.0f ppm" % (slope * 1e6))
            print("%d of %d writes on time; delay from write to sound, off the line (ms): %s"
                  % (len(trusted), NOTES + 2,
                     " ".join("%.3f" % (off[k] / 1e6) for k in trusted)))
            print("delay spread %.3f ms" % ((max(off.values()) - min(off.values())) / 1e6))
            expect(abs(slope) < SINK_CLOCK_APART, "the sink's clock keeps within %.0f %% of ours"
                   % (SINK_CLOCK_APART * 100))
            # Note against note: a changed queue moves every later note, once.
            steps = sum(abs(off[b] - off[a]) > CONSTANT_NS for a, b in zip(trusted, trusted[1:]))
            queues = [line for line in printed if line.startswith("queue ")]
            allowed = 2 * glitches + max(0, len(queues) - 1)
            print("%d steps of the delay over 0.1 ms; %d queues kept, %d dropouts counted"
                  % (steps, len(queues), glitches))
            expect(steps <= allowed, "the delay from write to sound keeps within 0.1 ms from "
                   "note to note, but where the queue changed or a dropout was counted")
        for key, onset in zip((69, 81), onsets[NOTES:]):
            span = range(onset + RATE // 10, min(len(left), onset + 3 * RATE // 10))
            crossings = [f for f in span if left[f - 1] < 0 <= left[f]]
            pitch = ((len(crossings) - 1) * RATE / (crossings[-1] - crossings[0])
                     if len(crossings) > 1 else 0.0)
            want = 440.0 * 2 ** ((key - 69) / 12)
            print("MIDI %d: %.2f Hz" % (key, pitch))
            expect(abs(pitch - want) < want / 200, "MIDI %d sounds at %.0f Hz" % (key, want))
    notices = [line.strip() for line in printed if line.strip() in ("TRIG", "UNTRIG")]
    print("%d notices printed" % len(notices))
    expect(notices == ["TRIG", "UNTRIG"] * (NOTES + 2),
           "TRIG and UNTRIG are printed once per note, in order")
    print("PASS" if ok else "")
    return 0 if ok else 1


if __name__ == "__main__":
    if len(sys.argv) >= 4 and sys.argv[1] == "--inside":
        sys.exit(inside(sys.argv[2], sys.argv[3], "--sequencer" in sys.argv[4:]))
    sys.exit(main())
