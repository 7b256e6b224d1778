#!/usr/bin/python3
"""keysynth's JACK MIDI route as a player meets it: a keyboard plugged in before keysynth
starts, a cycle crowded with messages, and a server that goes away or stops answering
while a key is held.

    jack_midi_route_test.py MIDI_PLAYER keyboard-first|restart|server-stopped
        (inside tests/support/jack-null-sink.sh)

MIDI_PLAYER (tests/platform/midi_player.cpp) plays the program's engine on the JACK
driver, a note-off silencing the note at once, and prints TRIG and UNTRIG as MIDI starts
and releases notes. The "keyboard" is a client whose MIDI output is a physical port, which
keysynth must connect by itself. What must hold:
- keyboard-first: a keyboard there before keysynth starts is connected (how long that
  took from keysynth's start is printed, a figure); a cycle of over a thousand messages
  is played whole: its last note-on sounds (MIDI 81 at 880 Hz), not its first (69);
- restart: a note held when the server is killed is released (UNTRIG) before the server
  is back; once a server of the same name is back, a key pressed and released ends
  released: UNTRIG last, and the output silent;
- server-stopped: the server stops answering (SIGSTOP) while a note is held: keysynth
  does not wait on it, the note is released meanwhile; once the server goes on, a key
  pressed and released ends released.
"""

import os
import signal
import struct
import subprocess
import sys
import threading
import time

import jack

from midi_checks import Verdict, pitch_in
from playing_player import Player

WAIT_S = 10          # the longest wait for anything a working keysynth does at once
CROWD = 1000         # messages in the crowded cycle: more than one cycle held before
NOTE_S = 0.3         # how long a key is held


def wait_until(condition, within_s=WAIT_S):
    """True once condition() holds; false when within_s pass first."""
    deadline = time.monotonic() + within_s
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.005)
    return True


class Keyboard:
    """A client with a physical MIDI output, as a USB keyboard shows itself, that sends
    each message at the frame it is given."""

    def __init__(self):
        self.client = jack.Client("midi_keyboard", no_start_server=True)
        self.out = self.client.midi_outports.register("out", is_physical=True)
        self.rate, self.period = self.client.samplerate, self.client.blocksize
        self.schedule = []  # (frame, bytes), in order
        self.lock = threading.Lock()
        self.most = 0  # the most messages written into one cycle
        self.client.set_process_callback(self.play)
        self.client.activate()

    def play(self, frames):
        self.out.clear_buffer()
        start = self.client.last_frame_time
        written = 0
        with self.lock:
            while self.schedule and self.schedule[0][0] < start + frames:
                frame, message = self.schedule.pop(0)
                self.out.write_midi_event(max(0, frame - start), message)
                written += 1
        self.most = max(self.most, written)

    def send(self, timed):
        """Queues (frame, bytes) pairs, in order."""
        with self.lock:
            self.schedule.extend(timed)

    def sent(self):
        with self.lock:
            return not self.schedule

    def connected(self):
        return "keysynth:midi_in" in [p.name for p in self.client.get_all_connections(self.out)]

    def soon(self):
        """A frame a little ahead of the server's clock."""
        return self.client.frame_time + self.rate // 10

    def close(self):
        """Unplugged; done while the server runs, never after it has gone."""
        self.client.deactivate()
        self.client.close()


class Probe:
    """A client recording keysynth's left port with the server's frame time."""

    def __init__(self, name="midi_probe"):
        self.client = jack.Client(name, no_start_server=True)
        self.port = self.client.inports.register("left")
        self.cycles = []  # (frame time of the cycle, samples)
        self.client.set_process_callback(
            lambda frames: self.cycles.append((self.client.last_frame_time,
                                               bytes(self.port.get_buffer()))))
        self.client.activate()
        self.client.connect("keysynth:left", self.port)

    def samples(self):
        """frame -> sample, for every frame recorded."""
        found = {}
        for start, buffer in list(self.cycles):
            for i, value in enumerate(struct.unpack("%df" % (len(buffer) // 4), buffer)):
                found[start + i] = value
        return found

    def close(self):
        self.client.deactivate()
        self.client.close()


def say_graph(client):
    """The server's ports and connections, and the end of its log, where a check failed."""
    for port in client.get_ports():
        print("  %s -> %s" % (port.name, ", ".join(p.name for p in client.get_all_connections(port))))
    try:
        # The bed's server of this name now (a restarted one has another pid), run in its
        # own folder with its log.
        found = subprocess.run(["pgrep", "-f", "jackd .*-n %s " % os.environ["JACK_DEFAULT_SERVER"]],
                               capture_output=True, text=True).stdout.split()
        with open("/proc/%s/cwd/jackd.log" % found[0]) as log:
            print("  jackd: " + "  jackd: ".join(log.readlines()[-20:]))
    except (OSError, IndexError):
        pass


def notices(player):
    return [line.strip() for line in list(player.printed) if line.strip() in ("TRIG", "UNTRIG")]


def press_and_release(keyboard, key):
    """Plays `key` for NOTE_S; the frames of the note-on and the note-off."""
    on = keyboard.soon()
    off = on + int(NOTE_S * keyboard.rate)
    keyboard.send([(on, bytes([0x90, key, 100])), (off, bytes([0x80, key, 0]))])
    wait_until(lambda: keyboard.sent() and keyboard.client.frame_time > off + keyboard.rate // 5)
    return on, off


def ends_released(expect, player, keyboard, probe, before):
    """A key pressed and released on keysynth as it plays now ends released."""
    on, off = press_and_release(keyboard, 69)
    wait_until(lambda: notices(player)[before:][-1:] == ["UNTRIG"])
    played = notices(player)[before:]
    print("notices of the key pressed and released: %s" % " ".join(played))
    expect(played[-1:] == ["UNTRIG"] and "TRIG" in played, "the key sounds, and ends released")
    samples = probe.samples()
    heard = [f for f in range(on, off) if samples.get(f, 0.0) != 0.0]
    after = [samples[f] for f in range(off + keyboard.rate // 20, off + keyboard.rate // 6)
             if f in samples]
    print("the probe recorded %d of the key's %d frames, %d of them sound; %d frames after it"
          % (sum(f in samples for f in range(on, off)), off - on, len(heard), len(after)))
    if not heard:
        say_graph(probe.client)
    expect(len(heard) > 0, "the key is heard")
    expect(len(after) > 0 and all(value == 0.0 for value in after),
           "the output is silent once the key is up")


def hold_a_note(expect, player, keyboard):
    """Presses MIDI 81 and lets the keyboard go with the key down; the notices so far. A
    key still held in keysynth would take over when the next one (69) is released."""
    keyboard.send([(keyboard.soon(), bytes([0x90, 81, 100]))])
    expect(wait_until(lambda: notices(player)[-1:] == ["TRIG"]), "the held note starts")
    keyboard.close()
    return len(notices(player))


def start_player(path):
    """The player on the JACK driver, what it says on stderr kept (and passed on) in `said`."""
    player = Player(path, "JACK", stderr=subprocess.PIPE)
    player.said = []

    def keep():
        for line in player.process.stderr:
            player.said.append(line)
            sys.stderr.write(line)

    threading.Thread(target=keep, daemon=True).start()
    return player


def keysynth_back(expect, player, said_before):
    """keysynth says its sound is back (its word is waited for: this process opens no
    client while the server starts): a keyboard plugged in then is connected, and a probe
    is put on keysynth's output."""
    back = wait_until(lambda: any("the sound is back" in line
                                  for line in player.said[said_before:]), 20)
    expect(back, "keysynth says its sound is back")
    if not back:
        return None, None
    keyboard = Keyboard()
    expect(wait_until(keyboard.connected), "keysynth connects the keyboard plugged in then")
    return keyboard, Probe()


def keyboard_first(expect, path):
    keyboard = Keyboard()
    started = time.monotonic()
    player = start_player(path)
    connected = wait_until(keyboard.connected)
    connectedS = time.monotonic() - started
    expect(player.plays(), "the player plays")
    playingS = time.monotonic() - started
    expect(connected, "keysynth connects the keyboard that was there before it")
    if connected:
        print("the keyboard there before keysynth was connected %.0f ms after keysynth started "
              "(keysynth said it plays after %.0f ms)" % (1000 * connectedS, 1000 * playingS))
    probe = Probe()

    # One cycle of CROWD messages: MIDI 69 first, the modulation wheel at rest in between,
    # MIDI 81 last. Played whole, 81 sounds; cut short, 69 would.
    start = keyboard.soon() // keyboard.period * keyboard.period + keyboard.period
    fillers = CROWD - 2
    crowd = [(start, bytes([0x90, 69, 100]))]
    crowd += [(start + i * (keyboard.period - 1) // fillers, bytes([0xB0, 1, 0]))
              for i in range(fillers)]
    crowd += [(start + keyboard.period - 1, bytes([0x90, 81, 100]))]
    end = start + keyboard.period + keyboard.rate * 2 // 5
    keyboard.send(crowd + [(end, bytes([0x80, 81, 0])), (end, bytes([0x80, 69, 0]))])
    wait_until(lambda: keyboard.sent() and keyboard.client.frame_time > end + keyboard.rate // 5)
    samples = probe.samples()
    frames = range(start + keyboard.period + keyboard.rate // 10,
                   start + keyboard.period + keyboard.rate * 3 // 10)
    whole = all(f in samples and f - 1 in samples for f in frames)
    pitch = pitch_in(samples, frames, keyboard.rate) if whole else 0.0
    print("after a cycle of %d messages: %.1f Hz" % (keyboard.most, pitch))
    expect(keyboard.most == CROWD, "the keyboard sent %d messages in one cycle" % CROWD)
    expect(whole, "the probe recorded the notes of the crowded cycle")
    expect(abs(pitch - 880) < 880 / 200,
           "a cycle of %d messages is played whole: its last note sounds (880 Hz)" % CROWD)
    probe.close()
    keyboard.close()
    return player


def server_goes(expect, path, stop_it, go_on):
    """A note held while stop_it() takes the server away; go_on() brings it back."""
    keyboard = Keyboard()
    player = start_player(path)
    expect(player.plays(), "the player plays")
    expect(wait_until(keyboard.connected), "keysynth connects the keyboard")
    held = hold_a_note(expect, player, keyboard)
    said = len(player.said)
    stop_it()
    released = wait_until(lambda: notices(player)[held:] == ["UNTRIG"])
    print("notices once the server went: %s" % " ".join(notices(player)[held:]))
    expect(released, "the note held when the server went is released, before it is back")
    go_on()
    keyboard, probe = keysynth_back(expect, player, said)
    if keyboard is not None:
        ends_released(expect, player, keyboard, probe, len(notices(player)))
        probe.close()
        keyboard.close()
    return player


def main():
    path, case = sys.argv[1], sys.argv[2]
    verdict = Verdict()
    expect = verdict.expect
    if case == "keyboard-first":
        player = keyboard_first(expect, path)
    elif case == "restart":
        # The bed stops its server on SIGUSR1 and starts it again 0.5 s later.
        player = server_goes(expect, path, lambda: os.kill(os.getppid(), signal.SIGUSR1),
                             lambda: None)
    else:
        server = int(os.environ["SOUND_SERVER_PID"])
        player = server_goes(expect, path, lambda: os.kill(server, signal.SIGSTOP),
                             lambda: os.kill(server, signal.SIGCONT))
    ended = time.monotonic()
    printed = player.finish()
    print("the player ended %.0f ms after it was told to" % (1000 * (time.monotonic() - ended)))
    print("player: " + " ".join(line.strip() for line in printed if line.strip()))
    return verdict.end()


if __name__ == "__main__":
    sys.exit(main())
