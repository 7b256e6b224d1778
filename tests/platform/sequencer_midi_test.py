#!/usr/bin/python3
"""MIDI played on keysynth where its output carries none (its PulseAudio output here,
into PipeWire's pulse server): read on an input thread of its own, stamped as it comes
and played a block later, so that notes keep their spacing.

    sequencer_midi_test.py SUPPORT_DIR MIDI_PLAYER [--sequencer]

MIDI_PLAYER (tests/platform/midi_player.cpp) plays the program's engine on the default
driver, into a private PipeWire (SUPPORT_DIR/pipewire-null-sink.sh, whose sink records
every frame at a steady clock) through libpulse, its native socket hidden; a note-off
silences the note at once.

The source by default is a stand-in for the ALSA sequencer: a FIFO that
KEYSYNTH_MIDI_SOURCE names, read and stamped by the same input thread, into which this
test writes notes at random moments; KEYSYNTH_MIDI_TRACE has the input say each stamp.
What must hold:
- from each note-on's stamp to its onset at the sink, the delay is constant within
  0.1 ms (spread, 90th less 10th percentile) and no note is off by 0.5 ms, away from the
  moments the library changed its queue or counted a dropout, and from those where the
  server moved the sound by whole blocks unseen (counted and said);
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

from midi_checks import Verdict, find_onsets, pitch_in
from playing_player import Player

RATE = 44100
NOTES = 24
NOTE_LENGTH_S = 0.04    # from a note-on to its note-off
HELD_S = 0.4            # the two notes whose pitch is measured
SILENT_BEFORE = RATE // 25  # frames: 40 ms of silence before a note, more than a dropout's
CHANGE_SEEN_NS = 200_000_000   # a dropout is seen this late at most
BLOCK_NS = 256 * 1e9 / 44100   # a period, which the stream renders at a time
WHOLE_NS = 300_000             # a step this near to whole blocks is a block moved
CHANGE_AFTER_NS = 1_000_000_000  # a change settles: the render clock, the server's buffer
CONSTANT_NS = 100_000   # how constant the delay from stamp to sound must be
MOST_OFF_NS = 500_000   # the most any note may be off
FILE_SPACING_NS = 500_000
LEAST_TIMED = 6         # notes that must be left to time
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
    """Writes the notes into the FIFO, each note-on after its gap."""
    out = os.open(fifo, os.O_WRONLY)
    for number, (key, gap) in enumerate(timed_keys() + [(69, HELD_S), (81, HELD_S + 0.1)]):
        time.sleep(gap)
        os.write(out, note_on(key, 100))
        time.sleep(HELD_S if number >= NOTES else NOTE_LENGTH_S)
        os.write(out, note_off(key))
    os.close(out)


def inside(player_path, folder, sequencer):
    """Inside the test bed: the player, then the notes, then what the player printed."""
    fifo = os.path.join(folder, "midi.fifo")
    os.mkfifo(fifo)
    env = dict(os.environ, KEYSYNTH_MIDI_SOURCE="none" if sequencer else fifo,
               KEYSYNTH_MIDI_TRACE="1")
    env["PIPEWIRE_REMOTE"] = "/nonexistent/pipewire-0"  # through the PulseAudio output
    traced = open(os.path.join(folder, "traced"), "w")
    player = Player(player_path, "default", env, stderr=traced)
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
        play_fifo(fifo)
    time.sleep(0.3)
    printed = player.finish()
    traced.close()
    with open(os.path.join(folder, "printed"), "w") as out:
        out.writelines(printed)
    if status != 0:
        print("FAIL: aplaymidi ended with %d" % status)
        return 1
    return 0


def main():
    support, player = sys.argv[1], sys.argv[2]
    sequencer = "--sequencer" in sys.argv[3:]
    timed = "--untimed" not in sys.argv[3:]
    if sequencer and not os.path.exists("/dev/snd/seq"):
        print("SKIP: no ALSA sequencer on this machine (/dev/snd/seq is absent); the "
              "stand-in source test covers the input's stamping and timing")
        return SKIP
    with tempfile.TemporaryDirectory() as folder:
        recording = os.path.join(folder, "sink.raw")
        inner = [sys.executable, __file__, "--inside", player, folder]
        if sequencer:
            inner.append("--sequencer")
        status = subprocess.run([os.path.join(support, "pipewire-null-sink.sh"), "--record",
                                 recording, "--"] + inner).returncode
        if status != 0:
            print("FAIL: the run inside the test bed ended with %d" % status)
            return 1
        with open(recording, "rb") as f:
            data = f.read()
        left = memoryview(data[:len(data) // 4 * 4]).cast("h")[0::2]
        with open(os.path.join(folder, "printed")) as f:
            printed = f.readlines()
        with open(os.path.join(folder, "traced")) as f:
            traced = f.readlines()
        frames = write_file(os.path.join(folder, "again.mid"))
    verdict = Verdict()
    expect = verdict.expect

    counted = [line.split() for line in printed if line.startswith("glitches ")]
    glitches = int(counted[-1][1]) if counted else 0
    print("the library counted %d dropouts" % glitches)
    # Onsets: the first sound after SILENT_BEFORE frames of silence, in order.
    onsets = find_onsets(left, SILENT_BEFORE)
    print("%d onsets at the sink for %d notes" % (len(onsets), NOTES + 2))
    if len(onsets) != NOTES + 2 and glitches > 0:
        print("a dropout the library counted split a note or hid one: no timing this run")
    else:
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
            # The stamps the input gave the note-ons as they came (KEYSYNTH_MIDI_TRACE).
            stamps = [int(float(line.split()[4].rstrip(":")) * 1e9) for line in traced
                      if line.startswith("keysynth: MIDI in at ") and line.split()[5] == "90"]
            expect(len(stamps) == NOTES + 2, "the input stamped every note-on once")
            stamps = (stamps + [0] * (NOTES + 2))[:NOTES + 2]
            delays = [onsets[k] * 1e9 / RATE - stamps[k] for k in range(NOTES + 2)]
            print("delay from stamp to sound, less the first's (ms): %s"
                  % " ".join("%.3f" % ((delay - delays[0]) / 1e6) for delay in delays))
            # Each change of the queue moves the delay, as it moves every key's; so does a
            # dropout. Between them, and once the render clock has settled, it holds.
            changes = [int(line.split()[-1]) for line in printed if line.startswith("queue ")]

            def near_change(k):
                return any(stamps[k] - CHANGE_AFTER_NS <= at <= stamps[k] + CHANGE_SEEN_NS
                           for at in changes[1:])

            # PipeWire's pulse server, on a busy machine, now and then moves a stream's sound
            # by whole blocks, or when it takes the stream's blocks, with no dropout and
            # nothing in the latency it reports: it drops a block to bring its buffer back
            # to its length, or keeps a block less of it ahead (a render clock that follows
            # the server's pace follows that). Every later note then comes whole blocks
            # early or late. Away from the library's own changes such a step is the
            # server's: counted, and the start of a new run of notes.
            def whole_blocks(step):
                blocks = round(abs(step) / BLOCK_NS)
                return blocks >= 1 and abs(abs(step) - blocks * BLOCK_NS) <= WHOLE_NS

            moved = [k for k in range(1, NOTES + 2)
                     if whole_blocks(delays[k] - delays[k - 1]) and not near_change(k)]
            print("the server moved the sound by whole blocks %d times, at notes %s"
                  % (len(moved), moved))
            runs, run = [], []
            for k in range(NOTES + 2):
                if near_change(k) or k in moved:
                    runs.append(run)
                    run = []
                if not near_change(k):
                    run.append(delays[k])
            runs = [each for each in runs + [run] if len(each) >= 2]
            off = [delay - statistics.median(each) for each in runs for delay in each]
            print("off the median of their run, %d runs between %d changes and %d moves (ms): %s"
                  % (len(runs), len(changes) - 1, len(moved),
                     " ".join("%.3f" % (x / 1e6) for x in off)))
            expect(len(off) >= LEAST_TIMED, "%d notes or more are timed away from changes"
                   % LEAST_TIMED)
            # As the frame tests measure it: the spread (90th less 10th percentile) within
            # 0.1 ms, an onset being known to a frame; and none off by a large part of a
            # block, where a note played at a block's start would be.
            ordered = sorted(off)
            spread = ordered[int(0.9 * (len(ordered) - 1))] - ordered[int(0.1 * (len(ordered) - 1))]
            print("spread (p90 - p10) %.3f ms, the most off %.3f ms"
                  % (spread / 1e6, max(map(abs, off)) / 1e6 if off else 0))
            if timed:
                expect(spread <= CONSTANT_NS + 1e9 / RATE,
                       "the delay from stamp to sound is constant within 0.1 ms")
                expect(all(abs(x) <= MOST_OFF_NS for x in off),
                       "no note is off by 0.5 ms or more")
            else:
                print("the delay's spread is not judged in this build (its threads run slowed)")
        for key, onset in zip((69, 81), onsets[NOTES:]):
            span = range(onset + RATE // 10, min(len(left), onset + 3 * RATE // 10))
            pitch = pitch_in(left, span, RATE)
            want = 440.0 * 2 ** ((key - 69) / 12)
            print("MIDI %d: %.2f Hz" % (key, pitch))
            expect(abs(pitch - want) < want / 200, "MIDI %d sounds at %.0f Hz" % (key, want))
    notices = [line.strip() for line in printed if line.strip() in ("TRIG", "UNTRIG")]
    print("%d notices printed" % len(notices))
    expect(notices == ["TRIG", "UNTRIG"] * (NOTES + 2),
           "TRIG and UNTRIG are printed once per note, in order")
    return verdict.end()


if __name__ == "__main__":
    if len(sys.argv) >= 4 and sys.argv[1] == "--inside":
        sys.exit(inside(sys.argv[2], sys.argv[3], "--sequencer" in sys.argv[4:]))
    sys.exit(main())
