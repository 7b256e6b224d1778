#!/usr/bin/python3
"""MIDI played on keysynth through its JACK client's MIDI port, to the frame.

    jack_midi_test.py MIDI_PLAYER      (inside tests/support/jack-null-sink.sh)

MIDI_PLAYER (tests/platform/midi_player.cpp) plays the program's engine on the JACK
driver, a note-off silencing the note at once. Then a "keyboard" appears: a client whose
MIDI output is a physical port, which keysynth must connect by itself. It sends note-ons
at random frames within the server's periods and note-offs between them, and a probe
client records keysynth's left port with the server's frame time. What must hold:
- each note starts at the frame its note-on was sent at: onset minus sent frame has a
  median of 0 to 2 frames and a spread (90th less 10th percentile) of at most 4 frames;
- MIDI 69 sounds at 440 Hz and MIDI 81 at 880 Hz;
- a controller changes the sound at its frame: within a held note, the heard
  oscillator's amplitude (controller 7) toggled at random frames, each change found where
  the sine's recurrence x[n+1] + x[n-1] = 2 cos(w) x[n] first breaks, with the same median
  and spread as the notes;
- the player prints TRIG and UNTRIG once for each note, in order.
"""

import math
import random
import statistics
import sys
import time


from jack_clients import Keyboard, Probe, close
from midi_checks import Verdict
from playing_player import Player

NOTES = 24                  # timed notes
NOTE_EVERY_S = 0.1          # from one note-on to the next
NOTE_LENGTH_S = 0.05        # from a note-on to its note-off
HELD_S = 0.4                # the two notes whose pitch is measured
TOGGLES = 16                # controller changes timed within one held note
TOGGLE_EVERY_S = 0.05
SILENT_BEFORE = 64          # frames of silence a timed note must find before it


def main():
    player = Player(sys.argv[1], "JACK")
    if not player.plays():
        print("FAIL: the player does not play")
        return 1

    probe = Probe("midi_probe", "keysynth:left")
    probe.start()

    # The keyboard is plugged in while keysynth plays: keysynth connects it.
    keyboard = Keyboard("midi_keyboard", physical=True)
    rate, period = keyboard.rate, keyboard.period
    keyboard.client.activate()
    deadline = time.monotonic() + 5
    while "keysynth:midi_in" not in [p.name for p in keyboard.client.get_all_connections(keyboard.out)]:
        if time.monotonic() > deadline:
            print("FAIL: keysynth does not connect the keyboard that appeared")
            return 1
        time.sleep(0.01)

    random.seed(7)
    first = keyboard.now() + rate // 2
    timed, messages = [], []
    for i in range(NOTES):
        # A random frame within its period: whatever the offset, the note lands on it.
        on = first + int(i * NOTE_EVERY_S * rate) // period * period + random.randrange(period)
        key = 69 if i % 2 == 0 else 81
        messages += [(on, [0x90, key, 100]), (on + int(NOTE_LENGTH_S * rate), [0x80, key, 0])]
        timed.append(on)
    held = []
    at = first + int(NOTES * NOTE_EVERY_S * rate)
    for key in (69, 81):
        messages += [(at, [0x90, key, 127]), (at + int(HELD_S * rate), [0x80, key, 0])]
        held.append((key, at))
        at += int((HELD_S + 0.1) * rate)
    # A note held at full level (sustain 1), its voice 0 switched off and on again.
    messages += [(at, [0xB0, 79, 127]), (at + period, [0x90, 69, 127])]
    toggles = []
    for i in range(TOGGLES):
        frame = at + rate // 10 + int(i * TOGGLE_EVERY_S * rate) // period * period
        frame += random.randrange(period)
        messages.append((frame, [0xB0, 7, 0 if i % 2 == 0 else 127]))
        toggles.append(frame)
    at = toggles[-1] + rate // 10
    messages += [(at, [0x80, 69, 0]), (at + 1, [0xB0, 79, 0])]
    end = at + rate // 10
    keyboard.play(messages)
    while keyboard.now() < end + rate // 5:
        time.sleep(0.05)
    close(keyboard, probe)
    printed = player.finish()
    xruns = keyboard.xruns
    samples = probe.samples()  # frame time -> left sample; a cycle the probe missed is absent
    verdict = Verdict()
    expect = verdict.expect

    offsets = []
    for on in timed:
        # Looked for from two periods early: a note applied early shows as such.
        early = on - 2 * period
        if any(samples.get(f, 0.0) != 0.0 for f in range(early - SILENT_BEFORE, early)):
            print("note at %d: no silence before it" % on)
            continue
        if any(f not in samples for f in range(early, on + 200)):
            print("note at %d: the probe missed a cycle of it" % on)
            continue
        onset = next((f for f in range(early, on + 200) if samples[f] != 0.0), None)
        if onset is None:
            print("note at %d: not heard" % on)
            continue
        offsets.append(onset - on)
    print("%d of %d timed notes heard; onset minus sent frame: %s" % (len(offsets), NOTES,
                                                                       offsets))
    expect(len(offsets) >= 16, "at least 16 notes are heard, each after silence")
    if offsets:
        ordered = sorted(offsets)
        median = statistics.median(ordered)
        spread = ordered[int(0.9 * (len(ordered) - 1))] - ordered[int(0.1 * (len(ordered) - 1))]
        print("median %.1f frames, spread (p90 - p10) %d frames" % (median, spread))
        # MIDI to sound at keysynth's port; a period of the server's lies beyond it.
        print("MIDI to sound at keysynth's port: median %.3f ms, p99 %.3f ms, spread %.3f ms "
              "(the server's period beyond it: %.2f ms)"
              % (1000 * median / rate, 1000 * ordered[int(0.99 * (len(ordered) - 1))] / rate,
                 1000 * spread / rate, 1000 * period / rate))
        expect(0 <= median <= 2, "notes start at their frame: a median of 0 to 2 frames")
        expect(spread <= 4, "notes start at their frame: a spread of at most 4 frames")

    for key, on in held:
        # Sine periods between positive-going zero crossings from 0.1 s to 0.3 s into the
        # note, where the probe missed no cycle.
        periods = []
        last = None
        for f in range(on + rate // 10, on + 3 * rate // 10):
            if f not in samples or f - 1 not in samples:
                last = None
            elif samples[f - 1] < 0.0 <= samples[f]:
                if last is not None:
                    periods.append(f - last)
                last = f
        pitch = rate * len(periods) / sum(periods) if len(periods) >= 20 else 0.0
        want = 440.0 * 2 ** ((key - 69) / 12)
        print("MIDI %d: %.2f Hz over %d periods" % (key, pitch, len(periods)))
        if not periods and xruns:
            # A sender late for its cycle sends nothing into it: the note may never have come.
            print("MIDI %d not heard, and the server counted xruns: a figure" % key)
            continue
        expect(abs(pitch - want) < want / 200, "MIDI %d sounds at %.0f Hz" % (key, want))

    # The sine's recurrence holds to within the samples' rounding while the sound stays a
    # sine of one amplitude; switching voice 0 off or on breaks it by hundreds at least.
    w2 = 2 * math.cos(2 * math.pi * 440.0 / rate)
    changes = []
    for frame in toggles:
        window = range(frame - 2 * period, frame + 200)
        if any(f not in samples for f in range(window.start - 1, window.stop + 1)):
            print("controller at %d: the probe missed a cycle of it" % frame)
            continue
        broken = next((n for n in window
                       if abs(samples[n + 1] + samples[n - 1] - w2 * samples[n]) * 32768 > 200),
                      None)
        if broken is None:
            print("controller at %d: no change heard" % frame)
            continue
        changes.append(broken + 1 - frame)
    print("%d of %d controller changes found; change minus sent frame: %s"
          % (len(changes), TOGGLES, changes))
    expect(len(changes) >= 12, "at least 12 controller changes are found")
    if changes:
        ordered = sorted(changes)
        median = statistics.median(ordered)
        spread = ordered[int(0.9 * (len(ordered) - 1))] - ordered[int(0.1 * (len(ordered) - 1))]
        print("controllers: median %.1f frames, spread (p90 - p10) %d frames" % (median, spread))
        expect(0 <= median <= 2, "controllers apply at their frame: a median of 0 to 2 frames")
        expect(spread <= 4, "controllers apply at their frame: a spread of at most 4 frames")

    notices = [line.strip() for line in printed if line.strip() in ("TRIG", "UNTRIG")]
    expected = ["TRIG", "UNTRIG"] * (NOTES + len(held) + 1)
    print("%d notices printed: %s" % (len(notices), " ".join(notices)))
    if xruns:
        # A sender late for a cycle sends nothing into it: what keysynth got is unknown.
        print("the server counted %d xruns: the notices are a figure" % len(xruns))
    else:
        expect(notices == expected, "TRIG and UNTRIG are printed once per note, in order")
    return verdict.end()


if __name__ == "__main__":
    sys.exit(main())
