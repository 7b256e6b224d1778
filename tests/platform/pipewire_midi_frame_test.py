#!/usr/bin/python3
"""MIDI played on keysynth through its PipeWire node's MIDI port, to the frame: from a
note-on's frame in the graph to the first frame it changes at the sink, in the graph's
frames.

    pipewire_midi_frame_test.py PROBE MIDI_PLAYER   (inside tests/support/pipewire-null-sink.sh)

MIDI_PLAYER (tests/platform/midi_player.cpp) plays the program's engine on the default
driver, natively on the private PipeWire, a note-off silencing the note at once. PROBE
(tests/support/pw_midi_probe.cpp) is in the graph first, its recorder linked here to the
sink's monitor, then keysynth, whose left port is linked to the recorder too. The probe
sends its notes at random frames and prints MIDI to sound at the sink and at keysynth's
port: median, 99th percentile and spread (90th less 10th percentile), in ms and in frames,
the benchmark's figure. Two cases, each with its own probe and player:
- the source linked at keysynth's start: keysynth links the probe's MIDI output by itself
  as it starts (KEYSYNTH_MIDI_SOURCE names it), as it does a keyboard plugged in before;
- the source linked while keysynth plays: linked here with pw-link, as a patchbay does.
What must hold in each: two thirds of the notes or more are measured (the rest found no
silence before them, or the recorder missed a cycle), and they start at their frame: a
median of 0 to 2 frames and a spread of at most 4. Then a held note's heard oscillator is
switched off and on by a knob (controller 7) 16 times at random frames: each change,
found where the sine's recurrence first breaks, comes at its frame by the same measure.
"""

import os
import statistics
import subprocess
import sys
import time

from playing_player import Player

SOURCE = "midi_probe:midi_out"  # the probe's MIDI output, as keysynth finds it by alias
LINKS = [("keysynth_null:monitor_FL", "sound_probe:sink_FL"),
         ("keysynth:output_FL", "sound_probe:keysynth_FL")]
CASES = [("source linked at keysynth's start", True),
         ("source linked while keysynth plays", False)]
SETTLE_S = 0.6  # from the links to the first note: keysynth passes over its first 0.5 s


def pw_link(*args):
    """What pw-link prints; nothing where the daemon does not answer within 5 s (one that is
    going away may take the connection and never answer)."""
    try:
        return subprocess.run(["pw-link", *args], capture_output=True, text=True,
                              timeout=5).stdout
    except subprocess.TimeoutExpired:
        return ""


def links():
    """The links, as (output, input) pairs of the names pw-link shows."""
    listed = pw_link("-l")
    pairs, output = set(), None
    for line in listed.splitlines():
        if not line.startswith(" "):
            output = line.strip()
        elif line.strip().startswith("|->") and output is not None:
            pairs.add((output, line.strip()[3:].strip()))
    return pairs


def ports():
    """The input ports, as pw-link shows them."""
    return pw_link("-i").split()


def until(condition, within_s=10):
    """True once condition() is; false if within_s pass first."""
    deadline = time.monotonic() + within_s
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def measure(probe_path, player_path, label, linked_at_start):
    """One case: the probe, then keysynth; 0 when the notes start at their frame."""
    # The probe and its link to the sink first, keysynth's port once it plays: a node that
    # joins keysynth's graph while it plays pauses the graph, which keysynth takes for a
    # stall of the machine and answers with a longer quantum for 10 s.
    probe = subprocess.Popen([probe_path, label], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    player = None
    try:
        if not until(lambda: all(i in ports() for _, i in LINKS)):
            print("FAIL: the probe's ports do not appear")
            return 1
        subprocess.run(["pw-link", *LINKS[0]], check=True)
        source = SOURCE if linked_at_start else "none"
        player = Player(player_path, "default", dict(os.environ, KEYSYNTH_MIDI_SOURCE=source))
        if not player.plays():
            print("FAIL: the player does not play")
            return 1
        subprocess.run(["pw-link", *LINKS[1]], check=True)
        if not linked_at_start:
            subprocess.run(["pw-link", SOURCE, "keysynth:midi_in"], check=True)
        if not until(lambda: (SOURCE, "keysynth:midi_in") in links()):
            print("FAIL: keysynth does not link the probe's MIDI output")
            return 1
        time.sleep(SETTLE_S)
        probe.stdin.write(b"go\n")
        probe.stdin.flush()
        printed = probe.stdout.read().decode()
        status = probe.wait(timeout=60)
        print(printed, end="")
        return status if status != 0 else judge(printed)
    finally:
        if probe.poll() is None:
            probe.stdin.close()
            probe.wait(timeout=10)
        if player is not None:
            player.finish()


def judge(printed):
    """0 when the notes and the knob's turns at the sink come at their frame, as the probe
    printed them: a median of 0 to 2 frames and a spread of at most 4, and 12 of the 16
    turns found at least."""
    status = 0
    for what, marker, least in (("notes start", "onset minus sent frame", 1),
                                ("controllers apply", "change minus sent frame", 12)):
        line = next(line for line in printed.splitlines() if marker in line)
        offsets = sorted(int(x) for x in line.split(":")[1].split())
        if len(offsets) < least:
            print("FAIL: %s at their frame: only %d measured" % (what, len(offsets)))
            status = 1
            continue
        median = statistics.median(offsets)
        spread = offsets[int(0.9 * (len(offsets) - 1))] - offsets[int(0.1 * (len(offsets) - 1))]
        if not (0 <= median <= 2 and spread <= 4):
            print("FAIL: %s at their frame: a median of 0 to 2 frames (%g) and a spread of "
                  "at most 4 (%d)" % (what, median, spread))
            status = 1
    return status


def main():
    probe_path, player_path = sys.argv[1], sys.argv[2]
    status = 0
    for label, linked_at_start in CASES:
        status = max(status, measure(probe_path, player_path, label, linked_at_start))
    print("PASS" if status == 0 else "")
    return status


if __name__ == "__main__":
    sys.exit(main())
