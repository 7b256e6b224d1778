#!/usr/bin/python3
"""MIDI played on keysynth through its PipeWire node's MIDI port, to the frame.

    pipewire_midi_test.py SUPPORT_DIR MIDI_PLAYER

MIDI_PLAYER (tests/platform/midi_player.cpp) plays the program's engine on the default
driver, natively on a private PipeWire (SUPPORT_DIR/pipewire-null-sink.sh, whose sink
records every frame), a note-off silencing the note at once. Then a MIDI source appears:
pw-midiplay playing a MIDI file written here, whose port keysynth links by itself
(KEYSYNTH_MIDI_SOURCE names it). Its notes lie at random frames, 100 ms apart. Then the
source is unplugged and plugged in again: once its port has gone, pw-midiplay plays a few
more notes, its port under the id the daemon hands out again (the last one freed, the old
port's on this PipeWire). What must hold:
- the notes keep their spacing to the frame: each onset at the sink, against the one
  before, lies where the file put it, give or take whole cycles of 128 frames (pw-midiplay
  is no real-time client: on a loaded machine it misses a cycle now and then, and its
  notes go a cycle later), with a median of at most 2 frames off and a spread (90th less
  10th percentile) of at most 4 frames;
- MIDI 69 sounds at 440 Hz and MIDI 81 at 880 Hz;
- the source plugged in again is linked, and its notes sound;
- the player prints TRIG and UNTRIG once for each note, in order.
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
NOTE_EVERY = RATE // 10    # frames from one note-on to the next, before the random offset
NOTE_LENGTH = RATE // 20   # frames from a note-on to its note-off
HELD = RATE * 2 // 5       # frames of the two notes whose pitch is measured
SILENT_BEFORE = 64         # frames of silence a note must find before it
SHORTEST_CYCLE = 128       # frames; every quantum of the graph is a multiple of it
SOURCE = "pw-midiplay:out_0"
AGAIN = 4                  # notes played by the source plugged in again


def write_file(path):
    """A MIDI file of the timed and the held notes, one tick a frame; their frames."""
    random.seed(11)
    events = []  # (frame, message)
    timed, held = [], []
    first = RATE // 2
    for i in range(NOTES):
        on = first + i * NOTE_EVERY + random.randrange(128)
        key = 69 if i % 2 == 0 else 81
        events += [(on, mido.Message("note_on", note=key, velocity=100)),
                   (on + NOTE_LENGTH, mido.Message("note_off", note=key, velocity=0))]
        timed.append(on)
    at = first + NOTES * NOTE_EVERY
    for key in (69, 81):
        events += [(at, mido.Message("note_on", note=key, velocity=127)),
                   (at + HELD, mido.Message("note_off", note=key, velocity=0))]
        held.append((key, at))
        at += HELD + RATE // 10
    song = mido.MidiFile(ticks_per_beat=RATE // 2)  # 120 beats a minute: a tick a frame
    track = mido.MidiTrack()
    song.tracks.append(track)
    track.append(mido.MetaMessage("set_tempo", tempo=500000, time=0))
    last = 0
    for frame, message in sorted(events, key=lambda e: e[0]):
        track.append(message.copy(time=frame - last))
        last = frame
    song.save(path)
    return timed, held


def write_again(path):
    """A MIDI file of AGAIN notes, 100 ms apart, one tick a frame."""
    song = mido.MidiFile(ticks_per_beat=RATE // 2)
    track = mido.MidiTrack()
    song.tracks.append(track)
    track.append(mido.MetaMessage("set_tempo", tempo=500000, time=0))
    for i in range(AGAIN):
        key = 69 if i % 2 == 0 else 81
        track.append(mido.Message("note_on", note=key, velocity=100,
                                  time=RATE // 2 if i == 0 else NOTE_EVERY - NOTE_LENGTH))
        track.append(mido.Message("note_off", note=key, velocity=0, time=NOTE_LENGTH))
    song.save(path)


def source_id():
    """The port id of the source while it is in the graph, else None."""
    for line in subprocess.run(["pw-link", "-o", "-I"], capture_output=True,
                               text=True).stdout.splitlines():
        fields = line.split()
        if len(fields) == 2 and fields[1] == SOURCE:
            return int(fields[0])
    return None


def play(song, within_s):
    """pw-midiplay playing song, unlinked until keysynth links it: its exit status, or
    what went wrong, and its port's id."""
    source = subprocess.Popen(["pw-midiplay", "--target", "0", song])
    port = None
    try:
        deadline = time.monotonic() + within_s
        while port is None and source.poll() is None and time.monotonic() < deadline:
            port = source_id()
            time.sleep(0.01)
        return source.wait(timeout=max(0, deadline - time.monotonic())), port
    except subprocess.TimeoutExpired:
        source.kill()
        source.wait()
        return "a timeout: keysynth did not link it", port


def inside(player_path, folder):
    """Inside the test bed: the player, then the source, then the source unplugged and
    plugged in again, then what the player printed."""
    env = dict(os.environ, KEYSYNTH_MIDI_SOURCE=SOURCE)
    player = Player(player_path, "default", env)
    if not player.plays():
        print("FAIL: the player does not play")
        return 1
    time.sleep(0.5)
    song, again = os.path.join(folder, "notes.mid"), os.path.join(folder, "again.mid")
    write_file(song)
    write_again(again)
    status, first = play(song, 30)
    gone = time.monotonic() + 5
    while source_id() is not None and time.monotonic() < gone:
        time.sleep(0.01)
    if status == 0:
        status, second = play(again, 15)
        print("the source came back under port id %s (it was %s)" % (second, first))
        if status != 0:
            status = "%s, plugged in again" % status
    time.sleep(0.3)
    printed = player.finish()
    with open(os.path.join(folder, "printed"), "w") as out:
        out.writelines(printed)
    if status != 0:
        print("FAIL: pw-midiplay ended with %s" % status)
        return 1
    return 0


def main():
    support, player = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as folder:
        recording = os.path.join(folder, "sink.raw")
        status = subprocess.run([os.path.join(support, "pipewire-null-sink.sh"), "--record",
                                 recording, "--", sys.executable, __file__, "--inside", player,
                                 folder]).returncode
        if status != 0:
            print("FAIL: the run inside the test bed ended with %d" % status)
            return 1
        timed, held = write_file(os.path.join(folder, "expected.mid"))
        with open(recording, "rb") as f:
            data = f.read()
        left = memoryview(data[:len(data) // 4 * 4]).cast("h")[0::2]
        with open(os.path.join(folder, "printed")) as f:
            printed = f.readlines()
    verdict = Verdict()
    expect = verdict.expect

    # Onsets: the first sound after SILENT_BEFORE frames of silence, in order.
    onsets = find_onsets(left, SILENT_BEFORE)
    notes = NOTES + len(held) + AGAIN
    print("%d onsets at the sink for %d notes" % (len(onsets), notes))
    expect(len(onsets) == notes, "each note starts once, after silence, the source's "
           "plugged in again too")
    if len(onsets) >= NOTES:
        # Each onset against the one before, within a cycle: a cycle that the sender missed
        # shifts later onsets by whole quanta; where in its cycle a note starts is ours.
        off = [((onsets[k] - onsets[k - 1]) - (timed[k] - timed[k - 1]) + SHORTEST_CYCLE // 2)
               % SHORTEST_CYCLE - SHORTEST_CYCLE // 2 for k in range(1, NOTES)]
        ordered = sorted(off)
        median = statistics.median(ordered)
        spread = ordered[int(0.9 * (len(ordered) - 1))] - ordered[int(0.1 * (len(ordered) - 1))]
        print("onsets against the one before, minus the file's spacing: %s" % off)
        print("median %.1f frames, spread (p90 - p10) %d frames" % (median, spread))
        expect(abs(median) <= 2, "notes keep their spacing: a median of at most 2 frames off")
        expect(spread <= 4, "notes keep their spacing: a spread of at most 4 frames")
        for (key, at), onset in zip(held, onsets[NOTES:]):
            # The median of four 50 ms stretches: a cycle the sink missed shortens one.
            pitch = statistics.median(
                pitch_in(left, range(start, min(len(left), start + RATE // 20)), RATE)
                for start in range(onset + RATE // 10, onset + 3 * RATE // 10, RATE // 20))
            want = 440.0 * 2 ** ((key - 69) / 12)
            print("MIDI %d: %.2f Hz" % (key, pitch))
            expect(abs(pitch - want) < want / 200, "MIDI %d sounds at %.0f Hz" % (key, want))
    notices = [line.strip() for line in printed if line.strip() in ("TRIG", "UNTRIG")]
    print("%d notices printed" % len(notices))
    expect(notices == ["TRIG", "UNTRIG"] * notes,
           "TRIG and UNTRIG are printed once per note, in order")
    return verdict.end()


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--inside":
        sys.exit(inside(sys.argv[2], sys.argv[3]))
    sys.exit(main())
