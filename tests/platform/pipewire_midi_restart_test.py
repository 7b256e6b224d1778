#!/usr/bin/python3
"""MIDI on keysynth's PipeWire node across a restart of the daemon.

    pipewire_midi_restart_test.py PROBE MIDI_PLAYER   (inside tests/support/pipewire-null-sink.sh)

MIDI_PLAYER (tests/platform/midi_player.cpp) plays the program's engine on the default
driver, natively on the private PipeWire, its MIDI input linked by itself to PROBE's
(tests/support/pw_midi_probe.cpp) MIDI output, which KEYSYNTH_MIDI_SOURCE names. A key
is pressed on the probe and held; then the test bed stops the daemon (and its session
manager and pulse server) and starts it again. A new probe comes with the new daemon,
and once keysynth has found its way back, the probe sends its notes at random frames
and records them at the sink, as pipewire_midi_frame_test.py does. What must hold:
- the key held when the daemon went is released: the player prints UNTRIG;
- keysynth comes back on its own node (how long that takes after the daemon answers
  again is printed, a benchmark's figure) and links the new probe's MIDI output;
- its notes start at their frame (a median of 0 to 2 frames, a spread of at most 4);
- every key pressed and released afterwards plays and ends released: the player prints
  TRIG and UNTRIG once for each, in order.
"""

import os
import signal
import subprocess
import sys
import time

from midi_checks import Verdict
from pipewire_midi_frame_test import LINKS, SETTLE_S, SOURCE, judge, links, ports, until
from playing_player import Player

KEYS = 48 + 1  # the probe's timed notes, and the note it holds while it turns a knob
MIDI_IN = "keysynth:midi_in"


def printed_after(player, mark, line):
    """True once the player has printed `line` after its first `mark` lines."""
    return line + "\n" in player.printed[mark:]


def daemon_answers():
    """True when the daemon answers within 2 s: one on its way out may take the connection
    and never answer."""
    try:
        return subprocess.run(["pw-cli", "info", "0"], capture_output=True,
                              timeout=2).returncode == 0
    except subprocess.TimeoutExpired:
        return False


def start_probe(path, label):
    return subprocess.Popen([path, label], stdin=subprocess.PIPE, stdout=subprocess.PIPE)


def tell(probe, line):
    probe.stdin.write(line.encode() + b"\n")
    probe.stdin.flush()


def main():
    probe_path, player_path = sys.argv[1], sys.argv[2]
    sys.stdout.reconfigure(line_buffering=True)  # all of it, even from a run cut short
    verdict = Verdict()
    expect = verdict.expect
    probe = start_probe(probe_path, "before the restart")
    player = None
    try:
        if not until(lambda: LINKS[0][1] in ports()):
            print("FAIL: the probe's ports do not appear")
            return 1
        player = Player(player_path, "default", dict(os.environ, KEYSYNTH_MIDI_SOURCE=SOURCE))
        if not player.plays():
            print("FAIL: the player does not play (its exit status: %s)" % player.process.poll())
            return 1
        if not until(lambda: (SOURCE, MIDI_IN) in links()):
            print("FAIL: keysynth does not link the probe's MIDI output")
            return 1
        tell(probe, "on 69")
        if not until(lambda: printed_after(player, 0, "TRIG"), 5):
            print("FAIL: the key held before the restart does not sound")
            return 1
        held = len(player.printed)

        stopped = time.monotonic()
        os.kill(os.getppid(), signal.SIGUSR1)  # the test bed restarts the daemon
        until(lambda: not daemon_answers(), 5)  # down for 0.5 s at least
        probe.kill()
        probe.wait()
        if not until(daemon_answers, 20):
            print("FAIL: the daemon does not come back")
            return 1
        answered = time.monotonic()
        # The new probe at once, so that keysynth finds it as it comes back and nothing
        # joins its graph while it plays (the graph pauses then). Its recorder takes the
        # sink alone: keysynth's port is not linked to it.
        probe = start_probe(probe_path, "after the restart")
        back, recording = None, False
        while (back is None or not recording) and time.monotonic() < answered + 20:
            listed = ports()
            if back is None and MIDI_IN in listed:
                back = time.monotonic()
            if not recording and LINKS[0][1] in listed:  # and the sink, once it is there
                recording = subprocess.run(["pw-link", *LINKS[0]], capture_output=True,
                                           timeout=10).returncode == 0
            time.sleep(0.01)
        if back is None or not recording:
            print("FAIL: keysynth does not come back on its own node" if back is None else
                  "FAIL: the new probe cannot be linked to the sink")
            print("the graph's nodes: %s" % ", ".join(
                line.split("=", 1)[1].strip() for line in subprocess.run(
                    ["pw-cli", "ls", "Node"], capture_output=True, text=True,
                    timeout=5).stdout.splitlines() if "node.name" in line))
            return 1
        print("keysynth back on its own node %.2f s after the daemon answered again (%.2f s "
              "after it was stopped)" % (back - answered, back - stopped))
        expect(until(lambda: printed_after(player, held, "UNTRIG"), 5),
               "the key held when the daemon went is released")
        if not until(lambda: (SOURCE, MIDI_IN) in links()):
            print("FAIL: keysynth does not link the new probe's MIDI output")
            return 1
        time.sleep(SETTLE_S)
        tell(probe, "go")
        measured = probe.stdout.read().decode()
        status = probe.wait(timeout=60)
        print(measured, end="")
        expect(status == 0 and judge(measured) == 0, "notes after the restart start at their frame")
    finally:
        if probe.poll() is None:
            probe.kill()
            probe.wait()
        printed = player.finish() if player is not None else []
    notices = [line.strip() for line in printed if line.strip() in ("TRIG", "UNTRIG")]
    print("%d notices printed" % len(notices))
    if notices != ["TRIG", "UNTRIG"] * (1 + KEYS):
        print("notices printed: %s" % " ".join(notices))
    expect(notices == ["TRIG", "UNTRIG"] * (1 + KEYS),
           "the held key is released once, then every key after the restart plays and ends "
           "released, in order")
    return verdict.end()


if __name__ == "__main__":
    sys.exit(main())
