#!/usr/bin/python3
"""The offline render against the live sound: the same MIDI messages played on the private
JACK server at chosen frames and rendered from a MIDI file written with mido give the
same samples once aligned.

    render_live_test.py MIDI_PLAYER KEYSYNTH     (inside tests/support/jack-null-sink.sh)

MIDI_PLAYER (tests/platform/midi_player.cpp --as-program) plays the program's instrument
on the JACK driver with its own envelope, and says at the end at which frame of its stream
the first message played. A keyboard client sends a phrase at random frames (legato keys,
velocities, the pitch wheel, a knob, the sustain pedal), and a probe records keysynth's
left port. The phrase goes into a MIDI file at 44100 ticks a second, its first message at
that stream frame and every other as far after it as it was sent, and `keysynth render
--seconds 0` renders it: the render's samples from that frame on must be the recording's
from the first message's frame on, to the bit (the port carries the 16-bit samples over
32768). Twice: untuned, and with MIDI keys in a 19-tone equal scale. Where the server
counted xruns (a sender late for its cycle may have lost its messages) or the probe missed
a cycle, the run is played again, up to three times; if none was clean, the samples that
agree are a figure.
"""

import os
import random
import struct
import subprocess
import sys
import tempfile
import time

import mido

from jack_clients import Keyboard, Probe, close
from midi_checks import Verdict
from playing_player import Player

TICKS_PER_BEAT = 441
TEMPO = 10000  # microseconds a beat: a tick is 1/44100 s, a frame

# (frames after the first message, bytes): a phrase a player might play.
PHRASE = [
    (0, [0x90, 69, 100]), (3000, [0xE0, 0x00, 0x48]), (7000, [0xB0, 7, 80]),
    (12000, [0x90, 72, 64]), (20000, [0x80, 72, 0]), (25000, [0xB0, 64, 127]),
    (26000, [0x80, 69, 0]), (40000, [0xB0, 64, 0]), (41000, [0xE0, 0x00, 0x40]),
    (50000, [0x90, 64, 127]), (60000, [0x80, 64, 0]), (61000, [0xB0, 120, 0]),
]
NINETEEN = "19 equal\n19\n" + "".join("%.6f\n" % (1200.0 * i / 19) for i in range(1, 20))


def play_live(player_path, args, rate_seed):
    """Plays the phrase; returns (sent [(frame, bytes)], samples {frame: int}, printed, xruns)."""
    player = Player(player_path, "JACK", args=["--as-program"] + args)
    if not player.plays():
        return None
    probe = Probe("render_probe", "keysynth:left")
    keyboard = Keyboard("render_keyboard")
    rate, period = keyboard.rate, keyboard.period
    probe.start()
    keyboard.client.activate()
    keyboard.client.connect(keyboard.out, "keysynth:midi_in")
    random.seed(rate_seed)
    first = keyboard.now() + rate // 2
    phrase = [(first + after + random.randrange(period), message) for after, message in PHRASE]
    keyboard.play(phrase)
    end = max(frame for frame, _ in phrase)
    while probe.client.frame_time < end + rate // 5:
        time.sleep(0.05)
    close(keyboard, probe)
    printed = player.finish()
    samples = {frame: int(round(value * 32768)) for frame, value in probe.samples().items()}
    sent, xruns = keyboard.sent, keyboard.xruns
    return sent, samples, printed, xruns


def render(keysynth, sent, stream_frame, args, work):
    """The phrase as a MIDI file from the stream's start, rendered; the WAV's left samples."""
    mid = mido.MidiFile(ticks_per_beat=TICKS_PER_BEAT, type=0)
    track = mido.MidiTrack()
    mid.tracks.append(track)
    track.append(mido.MetaMessage("set_tempo", tempo=TEMPO, time=0))
    tick = 0
    for frame, message in sent:
        at = stream_frame + frame - sent[0][0]
        track.append(mido.Message.from_bytes(list(message), time=at - tick))
        tick = at
    path, wav = os.path.join(work, "phrase.mid"), os.path.join(work, "phrase.wav")
    mid.save(path)
    done = subprocess.run([keysynth, "render", "--seconds", "0"] + args + [path, wav],
                          capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        print("render: " + done.stderr)
        return None
    with open(wav, "rb") as f:
        data = f.read()[44:]
    return list(struct.unpack("<%dh" % (len(data) // 2), data))[0::2]


def play_and_compare(player_path, keysynth, name, args, seed, work, verdict):
    """One live run and its render, judged; False when xruns or missed cycles left it
    unjudged, None when it could not run at all."""
    played = play_live(player_path, args, seed)
    if played is None:
        verdict.expect(False, "%s: the player plays" % name)
        return None
    sent, samples, printed, xruns = played
    line = [l for l in printed if l.startswith("first MIDI at stream frame")]
    glitches = [l for l in printed if l.startswith("glitches")]
    verdict.expect(len(line) == 1 and len(sent) == len(PHRASE),
                   "%s: the player said where the first message played, every message sent" % name)
    if len(line) != 1:
        return None
    stream_frame = int(line[0].split()[-1])
    rendered = render(keysynth, sent, stream_frame, args, work)
    verdict.expect(rendered is not None, "%s: the render ends with 0" % name)
    if rendered is None:
        return None
    first = sent[0][0]
    compared = range(stream_frame, len(rendered))
    missing = sum(1 for k in compared if first + k - stream_frame not in samples)
    differ = [k for k in compared
              if samples.get(first + k - stream_frame, rendered[k]) != rendered[k]]
    heard = sum(1 for k in compared if rendered[k] != 0)
    print("%s: first message at stream frame %d; %d frames compared (%d with sound), "
          "%d the probe missed, %d differ%s; %s; xruns %d"
          % (name, stream_frame, len(compared), heard, missing, len(differ),
             " from frame %d" % differ[0] if differ else "",
             glitches[0].strip() if glitches else "no figures", len(xruns)))
    verdict.expect(heard > 40000, "%s: the phrase sounds in the render" % name)
    if xruns or missing:
        return False
    verdict.expect(not differ, "%s: the render's samples are the live ones, to the bit" % name)
    return True


def main():
    player_path, keysynth = sys.argv[1], sys.argv[2]
    verdict = Verdict()
    with tempfile.TemporaryDirectory(prefix="keysynth-render-live.") as work:
        scale = os.path.join(work, "19.scl")
        with open(scale, "w") as f:
            f.write(NINETEEN)
        for name, args, seed in (("untuned", [], 3), ("19 equal", ["--tuning", scale], 4)):
            for attempt in range(3):
                clean = play_and_compare(player_path, keysynth, name, args, seed + 10 * attempt,
                                         work, verdict)
                if clean is not False:
                    break
                print("%s: the server counted xruns or the probe missed cycles: %s" %
                      (name, "played again" if attempt < 2 else "a figure"))
    return verdict.end()


if __name__ == "__main__":
    sys.exit(main())
