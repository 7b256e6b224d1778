#!/usr/bin/python3
"""`keysynth render` as a composer runs it, on MIDI files written with mido.

    render_test.py --binary build/keysynth

- Tempo maps and formats as a table of small files: each note starts at the frame its time
  rounds to (attack 0 from a patch, so the note's first frame is already loud).
- Tunings as a table: each held note's frequency in the WAV within 0.1 cent of the
  scale's; twelve equal steps at 440 Hz give the very bytes of no tuning.
- Bad files as a table: exit code 2, the path and what is wrong on standard error, and no
  WAV (nor a partial one) left behind.
- Progress shows on a terminal, and nothing shows when standard error is a pipe.
"""

import argparse
import math
import os
import pty
import select
import struct
import subprocess
import sys
import tempfile
import time
import wave

import mido

RATE = 44100
FAILURES = []


def check(condition, what):
    if not condition:
        print("FAIL: " + what)
        FAILURES.append(what)


def write_midi(path, tracks, ticks_per_beat=480, midi_type=None):
    """tracks: lists of (delta ticks, mido message)."""
    mid = mido.MidiFile(ticks_per_beat=ticks_per_beat,
                        type=midi_type if midi_type is not None else (0 if len(tracks) == 1 else 1))
    for events in tracks:
        track = mido.MidiTrack()
        for delta, message in events:
            track.append(message.copy(time=delta))
        mid.tracks.append(track)
    mid.save(path)


def note_on(key, velocity=127):
    return mido.Message("note_on", note=key, velocity=velocity)


def note_off(key):
    return mido.Message("note_off", note=key, velocity=0)


def silence():
    """All sound off: the next note starts from silence (a release fades for seconds)."""
    return mido.Message("control_change", control=120, value=0)


def tempo(bpm):
    return mido.MetaMessage("set_tempo", tempo=mido.bpm2tempo(bpm))


def read_wav(path):
    with wave.open(path) as w:
        check((w.getnchannels(), w.getframerate(), w.getsampwidth()) == (2, RATE, 2),
              "%s: 16-bit stereo at 44100 Hz" % path)
        n = w.getnframes()
        data = struct.unpack("<%dh" % (2 * n), w.readframes(n))
    check(data[0::2] == data[1::2], "%s: both channels alike" % path)
    return list(data[0::2])


def onsets(samples):
    """Frames where sound starts after 200 frames of silence or more."""
    found, quiet = [], 200
    for i, s in enumerate(samples):
        if s == 0:
            quiet += 1
            continue
        if quiet >= 200:
            found.append(i)
        quiet = 0
    return found


def frequency(samples, start, end):
    """Hz from the upward zero crossings between two frames, each placed between its two
    samples by linear interpolation."""
    crossings = []
    for i in range(start + 1, end):
        a, b = samples[i - 1], samples[i]
        if a < 0 <= b:
            crossings.append(i - 1 + (-a) / (b - a))
    return (len(crossings) - 1) * RATE / (crossings[-1] - crossings[0])


def render(binary, args, **kwargs):
    return subprocess.run([binary, "render"] + args, capture_output=True, text=True,
                          timeout=120, **kwargs)


def test_timing(binary, work):
    patch = os.path.join(work, "fast.patch")
    with open(patch, "w") as f:
        f.write("attack 0\nsustain 1\n")
    # (name, tracks, ticks per beat, the note-ons' frames)
    cases = [
        ("format 0, 120 a minute", [[(0, tempo(120)), (480, note_on(69)), (240, note_off(69)),
                                     (0, silence()), (240, note_on(72)), (480, note_off(72))]],
         480, [22050, 44100]),
        ("format 0, tempo change to 60 a minute after one beat",
         [[(0, tempo(120)), (480, tempo(60)), (480, note_on(69)), (96, note_off(69))]], 480,
         [22050 + 44100]),
        ("format 1, tempo in its own track, notes in two tracks",
         [[(0, tempo(90))], [(300, note_on(60)), (100, note_off(60)), (0, silence())],
          [(1000, note_on(64)), (50, note_off(64))]], 600, [14700, 49000]),
        ("running status and a SysEx between notes (default tempo)",
         [[(96, note_on(62)), (96, mido.Message("sysex", data=[1, 2, 3])),
           (0, note_off(62)), (0, silence()), (96, note_on(62, 1)), (1, note_off(62))]], 96,
         [22050, 66150]),
    ]
    for name, tracks, tpb, expected in cases:
        mid, wav = os.path.join(work, "t.mid"), os.path.join(work, "t.wav")
        write_midi(mid, tracks, tpb)
        done = render(binary, ["--patch", patch, "--seconds", "0.5", mid, wav])
        check(done.returncode == 0, "%s: render ended with %d: %s" % (name, done.returncode,
                                                                       done.stderr))
        if done.returncode != 0:
            continue
        samples = read_wav(wav)
        found = onsets(samples)
        print("%s: onsets %s, expected %s" % (name, found, expected))
        check(found == expected, "%s: notes start at their frames" % name)


def test_tunings(binary, work):
    twelve = "12 equal\n12\n" + "".join("%d.0\n" % (100 * i) for i in range(1, 12)) + "2/1\n"
    nineteen = "19 equal\n19\n" + "".join("%.6f\n" % (1200.0 * i / 19) for i in range(1, 20))
    just = "! ratios\nJust major\n7\n9/8\n5/4\n4/3\n3/2\n5/3\n15/8\n2/1\n"
    white = "12\n0\n127\n60\n69\n440.0\n12\n0\nx\n2\nx\n4\n5\nx\n7\nx\n9\nx\n11\n"
    # (name, scale, keymap, [(key, Hz or 0 for silence)])
    cases = [
        ("19 equal", nineteen, None, [(69, 440.0), (70, 440.0 * 2 ** (1 / 19)), (60, 440.0 * 2 ** (-9 / 19))]),
        ("just major in ratios", just, None, [(60, 176.0), (64, 264.0), (69, 440.0)]),
        ("the white keys only", twelve, white, [(61, 0.0), (62, 440.0 * 2 ** (-7 / 12)), (69, 440.0)]),
    ]
    patch = os.path.join(work, "held.patch")
    with open(patch, "w") as f:
        f.write("sustain 1\n")
    for name, scale, keymap, keys in cases:
        scl, mid, wav = (os.path.join(work, n) for n in ("s.scl", "n.mid", "n.wav"))
        with open(scl, "w") as f:
            f.write(scale)
        args = ["--tuning", scl]
        if keymap:
            kbm = os.path.join(work, "k.kbm")
            with open(kbm, "w") as f:
                f.write(keymap)
            args += ["--keymap", kbm]
        events = []
        for key, _ in keys:  # 1.5 s each, 0.5 s apart
            events += [(0 if not events else 480, note_on(key)), (1440, note_off(key)),
                       (0, silence())]
        write_midi(mid, [events], 480)
        done = render(binary, args + ["--patch", patch, "--seconds", "0", mid, wav])
        check(done.returncode == 0, "%s: render ended with %d: %s" % (name, done.returncode, done.stderr))
        if done.returncode != 0:
            continue
        samples = read_wav(wav)
        for i, (key, hz) in enumerate(keys):
            start = i * 2 * RATE
            if hz == 0.0:
                check(not any(samples[start:start + RATE]), "%s: key %d is silent" % (name, key))
                continue
            got = frequency(samples, start + RATE // 4, start + 3 * RATE // 2 - 100)
            cents = 1200 * math.log2(got / hz)
            print("%s: key %d at %.4f Hz, %.4f cents from %.4f" % (name, key, got, cents, hz))
            check(abs(cents) < 0.1, "%s: key %d within 0.1 cent" % (name, key))

    # Twelve equal steps at 440 Hz: the very bytes of no tuning.
    scl, mid = os.path.join(work, "12.scl"), os.path.join(work, "p.mid")
    with open(scl, "w") as f:
        f.write(twelve)
    write_midi(mid, [[(0, note_on(60)), (480, note_on(67)), (480, note_off(67)), (240, note_off(60))]])
    plain, tuned = os.path.join(work, "plain.wav"), os.path.join(work, "tuned.wav")
    render(binary, [mid, plain])
    render(binary, ["--tuning", scl, mid, tuned])
    with open(plain, "rb") as a, open(tuned, "rb") as b:
        check(a.read() == b.read(), "twelve equal steps at 440 Hz render as no tuning, to the byte")


def test_bad_files(binary, work):
    good = os.path.join(work, "good.mid")
    write_midi(good, [[(0, note_on(69)), (480, note_off(69))]])
    with open(good, "rb") as f:
        data = f.read()
    track_at = data.index(b"MTrk")
    bad_scale = os.path.join(work, "bad.scl")
    with open(bad_scale, "w") as f:
        f.write("bad\n2\n100.0\nfifth\n")
    # (name, bytes of IN or None for the good file, extra args, what stderr says)
    cases = [
        ("not a MIDI file", b"RIFF\x00\x00\x00\x04WAVE", [], "not a MIDI file (no MThd header)"),
        ("a truncated header", data[:10], [], "the header is cut short"),
        ("a wrong chunk where the track should be", data[:track_at] + b"MTrq" + data[track_at + 4:],
         [], "cut short: 0 of 1 tracks"),
        ("a track that runs past the end", data[:-3], [], "track 1 runs past the end of the file"),
        ("a scale with a bad line", None, ["--tuning", bad_scale], "bad.scl:4: 'fifth' is neither"),
        ("no such patch", None, ["--patch", os.path.join(work, "none.patch")],
         "none.patch: No such file or directory"),
    ]
    for name, content, extra, said in cases:
        mid = good
        if content is not None:
            mid = os.path.join(work, "bad.mid")
            with open(mid, "wb") as f:
                f.write(content)
        out = os.path.join(work, "out.wav")
        done = render(binary, extra + [mid, out])
        left = [n for n in os.listdir(work) if n.startswith("out.wav")]
        print("%s: exit %d, %s" % (name, done.returncode, done.stderr.strip()))
        check(done.returncode == 2, "%s: exit code 2" % name)
        check(said in done.stderr and done.stderr.startswith("keysynth: "),
              "%s: says %r" % (name, said))
        check(not left, "%s: no WAV left behind: %s" % (name, left))


def test_progress(binary, work):
    """A render of some seconds' work shows its progress on a terminal, none on a pipe."""
    mid = os.path.join(work, "long.mid")
    events = []
    for i in range(900):  # 900 half-second notes: 7.5 minutes
        events += [(0 if not events else 240, note_on(60 + i % 12)), (240, note_off(60 + i % 12))]
    write_midi(mid, [events], 480)
    out = os.path.join(work, "long.wav")
    started = time.monotonic()
    piped = render(binary, [mid, out])
    spent = time.monotonic() - started
    check(piped.returncode == 0 and piped.stderr == "", "on a pipe: nothing but the WAV: %r" % piped.stderr)
    print("7.5 minutes rendered in %.2f s" % spent)

    leader, follower = pty.openpty()
    process = subprocess.Popen([binary, "render", mid, out], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=follower)
    os.close(follower)
    shown = b""
    while True:
        ready, _, _ = select.select([leader], [], [], 60)
        if not ready:
            break
        try:
            chunk = os.read(leader, 4096)
        except OSError:
            break
        if not chunk:
            break
        shown += chunk
    process.wait(timeout=60)
    os.close(leader)
    text = shown.decode("latin-1")
    print("on a terminal: %r" % text[-120:])
    if spent > 1.2:
        check("rendering:" in text and "real time" in text and "rendering: 100 %" in text,
              "on a terminal: percent and speed, ended with 100 %")
    else:
        print("the render took under a second here: no progress to show")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    with tempfile.TemporaryDirectory(prefix="keysynth-render.") as work:
        for test in (test_timing, test_tunings, test_bad_files, test_progress):
            print("--- " + test.__name__)
            test(binary, work)
    print("PASS" if not FAILURES else "%d checks failed" % len(FAILURES))
    return 0 if not FAILURES else 1


if __name__ == "__main__":
    sys.exit(main())
