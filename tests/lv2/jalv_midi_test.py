#!/usr/bin/python3
"""keysynth's LV2 instrument in a real host: jalv runs it as a JACK client on the private
server, a sender client plays notes at random frames into its MIDI input, and a probe
client records its left output with the server's frame time.

    jalv_midi_test.py LV2_PATH      (inside tests/support/jack-null-sink.sh)

What must hold:
- each note starts at the frame its note-on was sent at: onset minus sent frame has a
  median of 0 to 2 frames and a spread (90th less 10th percentile) of at most 4 frames,
  over 16 notes or more (each note ends with all sound off, so the next starts from
  silence);
- MIDI 69 sounds at 440 Hz and MIDI 81 at 880 Hz.
"""

import os
import random
import statistics
import subprocess
import sys
import threading
import time


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "platform"))
from jack_clients import Keyboard, Probe, close  # noqa: E402
from midi_checks import Verdict, pitch_in  # noqa: E402

NAME = "keysynth_lv2"
URI = "urn:keysynth:lv2"
NOTES = 24
NOTE_EVERY_S = 0.1
NOTE_LENGTH_S = 0.05
HELD_S = 0.4
SILENT_BEFORE = 64


def main():
    env = dict(os.environ, LV2_PATH=sys.argv[1])
    host = subprocess.Popen(["jalv", "-x", "-n", NAME, URI], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, text=True)
    printed = []
    threading.Thread(target=lambda: printed.extend(host.stdout), daemon=True).start()
    try:
        return play(host, printed)
    finally:
        host.stdin.close()  # jalv ends at the end of its input
        try:
            host.wait(timeout=5)
        except subprocess.TimeoutExpired:
            print("jalv did not end within 5 s of its input's end: killed")
            host.kill()
            host.wait()


def play(host, printed):
    probe = Probe("lv2_probe", NAME + ":left")
    deadline = time.monotonic() + 10
    while not probe.client.get_ports(NAME + ":midi_in"):
        if time.monotonic() > deadline or host.poll() is not None:
            print("FAIL: jalv does not show the plugin's ports:\n" + "".join(printed))
            return 1
        time.sleep(0.05)
    # The sender is a client of its own, ahead of jalv in the graph, as the probe is after
    # it: both in the same cycle.
    keyboard = Keyboard("lv2_keyboard")
    rate, period = keyboard.rate, keyboard.period
    probe.start()
    keyboard.client.activate()
    keyboard.client.connect(keyboard.out, NAME + ":midi_in")

    random.seed(11)
    first = keyboard.now() + rate // 2
    timed, messages = [], []
    for i in range(NOTES):
        on = first + int(i * NOTE_EVERY_S * rate) // period * period + random.randrange(period)
        key = 69 if i % 2 == 0 else 81
        messages += [(on, [0x90, key, 100]), (on + int(NOTE_LENGTH_S * rate), [0x80, key, 0]),
                     (on + int(NOTE_LENGTH_S * rate) + 1, [0xB0, 120, 0])]
        timed.append(on)
    held = []
    at = first + int(NOTES * NOTE_EVERY_S * rate)
    for key in (69, 81):
        messages += [(at, [0x90, key, 127]), (at + int(HELD_S * rate), [0xB0, 120, 0])]
        held.append((key, at))
        at += int((HELD_S + 0.1) * rate)
    keyboard.play(messages)
    while probe.client.frame_time < at + rate // 5:
        time.sleep(0.05)
    close(keyboard, probe)
    xruns = keyboard.xruns
    samples = probe.samples()

    verdict = Verdict()
    expect = verdict.expect

    offsets = []
    for on in timed:
        early = on - 2 * period
        window = range(early - SILENT_BEFORE, on + 200)
        if any(f not in samples for f in window):
            print("note at %d: the probe missed a cycle of it" % on)
            continue
        if any(samples[f] != 0.0 for f in range(early - SILENT_BEFORE, early)):
            print("note at %d: no silence before it" % on)
            continue
        onset = next((f for f in range(early, on + 200) if samples[f] != 0.0), None)
        if onset is None:
            print("note at %d: not heard" % on)
            continue
        offsets.append(onset - on)
    print("%d of %d timed notes heard; onset minus sent frame: %s" % (len(offsets), NOTES, offsets))
    expect(len(offsets) >= 16, "at least 16 notes are heard, each after silence")
    if offsets:
        ordered = sorted(offsets)
        median = statistics.median(ordered)
        spread = ordered[int(0.9 * (len(ordered) - 1))] - ordered[int(0.1 * (len(ordered) - 1))]
        print("MIDI to sound in jalv: median %.1f frames, spread (p90 - p10) %d frames"
              % (median, spread))
        expect(0 <= median <= 2, "notes start at their frame: a median of 0 to 2 frames")
        expect(spread <= 4, "notes start at their frame: a spread of at most 4 frames")

    for key, on in held:
        frames = range(on + rate // 10, on + 3 * rate // 10)
        if any(f not in samples or f - 1 not in samples for f in frames):
            print("MIDI %d: the probe missed a cycle of it" % key)
            continue
        pitch = pitch_in(samples, frames, rate)
        want = 440.0 * 2 ** ((key - 69) / 12)
        print("MIDI %d: %.2f Hz" % (key, pitch))
        if pitch == 0.0 and xruns:
            # A sender late for its cycle sends nothing into it: the note may never have come.
            print("MIDI %d not heard, and the server counted xruns: a figure" % key)
            continue
        expect(abs(pitch - want) < want / 200, "MIDI %d sounds at %.0f Hz" % (key, want))
    if xruns:
        print("the server counted %d xruns" % len(xruns))
    return verdict.end()


if __name__ == "__main__":
    sys.exit(main())
