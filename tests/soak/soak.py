#!/usr/bin/python3
"""A long run of the real program on the real ALSA path into a private PulseAudio null
sink, with random window keys (xdotool under a private Xvfb), random console keys (on a
pseudo-terminal) and the other core kept busy.

    soak.py --binary build/keysynth [--duration 600] [--seed N] [--support tests/support]

It then reports, and holds against its goals:
- underruns: gaps in the recording (runs of exact zeros of GAP_MS or more while a note
  sounds) and the underruns that the PulseAudio daemon logs for the program's stream;
  goal 0 of each;
- the resident memory of the program a few seconds in and at the end; goal: no growth
  beyond 1 MiB.
Exits 0 when every goal is met.

The random keys keep every silence in the recording meaningful: the envelope's attack
and decay stay positive and the sustain at most 1 (no note ends at once), a released
note is played again within a few seconds (a release fades but never ends), and no key
ends the program ("." on the console, ESC in the window) until the end. Voice 1 has no
modulators and no key reaches it, so whatever the oscillator keys do to voice 0 a
sounding note is never silent, and no key shortens a sounding note's envelope below
where its clock may already be (which would end it at once). Only where a note runs out
by itself ("MIAM") may the stream hold a silence, the restart's own: from the envelope's
end to the new pair's first frames, one silence for each "MIAM".
"""

import argparse
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "app"))
import keysynth_e2e as e2e  # noqa: E402  the program on its terminal, the X server

RATE = 44100  # frames per second of the recording
GAP_MS = 3.0  # the shortest run of exact zeros counted as a gap
# A restart's own silence: the decay's last frames (below one step of a 16-bit sample),
# the frame of the envelope's end and the new note's first frame, at least; at most the
# library's block that the envelope ended in and the next one, computed while the busy
# main loop, descheduled on a loaded machine, had not yet started the new pair.
RESTART_MIN_FRAMES = 3
RESTART_MAX_MS = 30.0
READ_SLACK = 0.3  # s a line may be read after, or its frame recorded after, its frame
PAIR_SLACK = 0.1  # s a restart's silence may stray from where the restarts' median puts it
CLOCK_PER_SECOND = RATE * 0.005  # the envelope's clock units a second, in attack and decay
RSS_GOAL_KIB = 1024
RSS_SETTLE = 5.0  # s of playing before the first memory figure
HOLD_MAX = 2.0  # s a window note is held at most, but for a long hold
LONG_HOLD = 0.15  # share of the note keys held past the note's end: the pairs that the
#                   program starts by itself then play on, and run out in their turn
FADE_MAX = 2.5  # s a released note fades at most before the next note key
NOTE_KEYS = "zxcvbn"
WINDOW_OTHER_KEYS = ["a", "q", "space", "Return", "1", "Left", "F1"]  # no effect
# Console keys with no effect on the parameters (they still print the status lines).
CONSOLE_OTHER_KEYS = "234Za q0"
VCO_LINE = re.compile(r"Freq \[(-?[0-9.]+|-?nan|-?inf)\] Ampl \[(-?[0-9.]+|-?nan|-?inf)\] ")


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise e2e.Failure("no VmRSS for %d" % pid)


class PulseLog:
    """The null sink's daemon at debug level, logging into files of our choosing through
    its command-line protocol, which this loads."""

    def __init__(self, workdir):
        runtime = os.path.dirname(os.environ["PULSE_SERVER"][len("unix:"):])
        self.socket = os.path.join(runtime, "cli")
        loaded = subprocess.run(
            ["pactl", "load-module", "module-cli-protocol-unix", "socket=" + self.socket],
            capture_output=True, text=True)
        self.available = loaded.returncode == 0
        self.error = "pactl load-module module-cli-protocol-unix: %s" % loaded.stderr.strip()
        self.workdir = workdir
        self.command("set-log-level 4")

    def command(self, text):
        if not self.available:
            return
        with socket.socket(socket.AF_UNIX) as cli:
            cli.connect(self.socket)
            cli.sendall(text.encode() + b"\n")
            time.sleep(0.05)  # the daemon reads the line before we hang up

    def to_file(self, name):
        path = os.path.join(self.workdir, name)
        self.command("set-log-target file:" + path)
        return path


class Soak:
    def __init__(self, program, xvfb, rng):
        self.program, self.xvfb, self.rng = program, xvfb, rng
        self.scanned = 0
        self.note_ends = []  # monotonic times at which "MIAM" was read
        self.attack, self.decay, self.sustain = 10.0, 400.0, 0.0
        self.vcos = [(440.0, 1.0), (0.0, 1.0), (0.0, 1.0), (0.0, 1.0)]  # (freq, ampl)
        self.held = {}  # note key -> the time at which it goes up
        self.released_at = time.monotonic()
        self.last_trig = time.monotonic()  # a note started: its envelope's clock from 0
        self.long_hold = False  # a key is held until the program's own pairs have played
        self.counts = {"window note": 0, "window other": 0, "console": 0}
        self.events = []  # (monotonic time, what): the keys sent and the notes' starts

    def scan(self):
        """Notes the time of every "MIAM" that has come since the last look."""
        text, now = self.program.text, time.monotonic()
        end = text.rfind("\n") + 1  # whole lines only; `scanned` is at a line's start
        for line in re.finditer(r"^(MIAM|UNTRIG|TRIG)$", text[self.scanned:end], re.M):
            if line.group(1) == "MIAM":
                self.note_ends.append(now)
            if line.group(1) == "TRIG":
                self.last_trig = now
            self.events.append((now, line.group(1)))
        self.scanned = max(self.scanned, end)

    def idle(self, seconds):
        until = time.monotonic() + seconds
        while time.monotonic() < until:
            self.program._read_some(until)
            self.scan()

    def console(self, keys):
        for key in keys:
            self.events.append((time.monotonic(), "console %r" % key))
            self.program.send(key)
            match = self.program.expect(e2e.STATUS, "status lines after %r" % key)
            self.scan()
            self.attack, self.decay, self.sustain = (float(match.group(i)) for i in (2, 3, 4))
            self.vcos = [(float(f), float(a)) for f, a in VCO_LINE.findall(match.group(0))]
            self.counts["console"] += 1

    def console_key(self):
        """A random console key that keeps a sounding note audible."""
        (_, osc1), (lfo1_freq, lfo1), (lfo2_freq, lfo2), (lfo3_freq, lfo3) = self.vcos
        # The clock runs at most CLOCK_PER_SECOND from the last start: an envelope shortened
        # below it would end at once, a silence that no "MIAM" explains.
        clock = (time.monotonic() - self.last_trig + READ_SLACK) * CLOCK_PER_SECOND
        shorter_is_safe = self.attack + self.decay - 100 > clock
        allowed = {
            ",": self.attack < 1000, ";": self.attack >= 110 and shorter_is_safe,
            ":": self.decay < 2000, "=": self.decay >= 200 and shorter_is_safe,
            ")": self.sustain < 0.85, "-": True,
            "+": True, "7": True, "8": True, "9": True,
            "z": osc1 < 2, "s": osc1 > 0.2,
            "e": lfo1_freq < 20, "d": True, "r": lfo1 < 1.5, "f": True,
            "t": lfo2_freq < 20, "g": True, "y": lfo2 < 1.5, "h": True,
            "u": lfo3_freq < 20, "j": True, "i": lfo3 < 1.5, "k": True,
        }
        keys = [key for key, ok in allowed.items() if ok] + list(CONSOLE_OTHER_KEYS)
        return self.rng.choice(keys)

    def window(self, *args):
        self.events.append((time.monotonic(), "window " + " ".join(args)))
        self.xvfb.xdotool(*args)
        self.scan()

    def step(self):
        now = time.monotonic()
        for key, up in list(self.held.items()):
            if now > up:
                self.release(key)
                return
        if not self.held and now - self.released_at > FADE_MAX:
            return self.press()
        choice = self.rng.random()
        if choice < 0.25 and len(self.held) < 2 and not self.long_hold:
            self.press()
        elif choice < 0.45 and self.held and not self.long_hold:
            self.release(self.rng.choice(list(self.held)))
        elif choice < 0.55:
            self.window("key", self.rng.choice(WINDOW_OTHER_KEYS))
            self.counts["window other"] += 1
        elif choice < 0.9:
            self.console(self.console_key())
        else:  # a burst, as fast as the terminal takes it
            self.console("".join(self.console_key() for _ in range(self.rng.randint(2, 8))))

    def press(self):
        key = self.rng.choice([k for k in NOTE_KEYS if k not in self.held])
        self.window("keydown", key)
        hold = self.rng.uniform(0.05, HOLD_MAX)
        self.long_hold = not self.held and self.rng.random() < LONG_HOLD
        if self.long_hold:  # past the attack and decay, in clock units of 200 frames
            hold = (self.attack + self.decay) * 200 / RATE + self.rng.uniform(1.0, 5.0)
        self.held[key] = time.monotonic() + hold
        self.counts["window note"] += 1

    def release(self, key):
        self.window("keyup", key)
        del self.held[key]
        self.long_hold = self.long_hold and bool(self.held)
        self.released_at = time.monotonic()

    def release_all(self):
        for key in list(self.held):
            self.release(key)


def inner(args):
    """Inside the null sink's environment: plays, and writes what it saw to args.results."""
    workdir = e2e.WORKDIR = args.workdir
    rng = random.Random(args.seed)
    log = PulseLog(workdir)
    log.to_file("pulse-setup.log")
    results = {"pulse_log": log.available}
    if not log.available:
        results["pulse_log_error"] = log.error
    busy = subprocess.Popen([sys.executable, "-c", "while True: pass"],
                            preexec_fn=e2e.end_with_this_script)
    try:
        with e2e.Xvfb() as xvfb, e2e.Keysynth(args.binary, e2e.program_env(xvfb.display),
                                              workdir) as program:
            program.expect(e2e.OUTPUT_MENU, "output menu")
            program.wait_key_mode()
            program.send("1")  # no Direct Sound here: ALSA stays, its first driver is "default"
            program.expect(re.compile(re.escape(e2e.SEPARATOR + "Alsa Driver list\n"
                                                + e2e.SEPARATOR) + r"1 - default(?: \([^\n]*\))?\n"),
                           "ALSA driver list", exact=True)
            program.expect(e2e.PROMPT, "driver prompt")
            program.send("1")
            program.expect(e2e.clear_sequence() + e2e.HELP,
                           "the terminal's clear and the help lines", exact=True)
            xvfb.focus()
            program.expect("MIAM\nUNTRIG\n\nTRIG\n", "the first random pair")
            results["first_note"] = time.monotonic()
            results["play_log"] = log.to_file("pulse-play.log")
            soak = Soak(program, xvfb, rng)
            soak.scanned = program.seen
            soak.idle(RSS_SETTLE)
            results["rss_start_kib"] = rss_kib(program.pid)
            end = results["first_note"] + args.duration
            while time.monotonic() < end:
                soak.step()
                soak.idle(rng.uniform(0.02, 0.6))
            soak.release_all()
            soak.idle(0.5)
            results["rss_end_kib"] = rss_kib(program.pid)
            results["end"] = time.monotonic()
            log.to_file("pulse-end.log")
            e2e.end_with_dot(program)
            results.update(note_ends=soak.note_ends, counts=soak.counts, events=soak.events,
                           output_bytes=len(program.raw),
                           played=results["end"] - results["first_note"])
    finally:
        busy.terminate()
        busy.wait()
        with open(args.results, "w") as f:
            json.dump(results, f)


def zero_runs(data, shortest):
    """(first frame, frames) of every run of at least `shortest` frames whose two
    samples are exactly 0, in 16-bit stereo `data`."""
    runs = []
    for match in re.finditer(rb"\x00{%d,}" % (4 * shortest), data):
        first = (match.start() + 3) // 4  # whole frames only
        end = match.end() // 4
        if end - first >= shortest:
            runs.append((first, end - first))
    return runs


def pulse_underruns(path):
    """The daemon's underrun reports of the program's stream (not the recorder's own
    silence stream), and None with the reason when its log cannot tell."""
    if not path:
        return None, "the daemon's log could not be turned on"
    if not os.path.exists(path):
        return None, "the daemon wrote no log to %s" % path
    with open(path, errors="replace") as f:
        lines = f.readlines()
    # Hanging up after the command that opened the file logs a line at the debug level
    # itself, the level of the underrun reports.
    if not any(line.startswith("D: ") for line in lines):
        return None, "the daemon's log %s holds no debug line (%d lines)" % (path, len(lines))
    return sum(1 for line in lines if "nderrun" in line and "'silence'" not in line
               and "end of underrun" not in line), None


def stream_openings(path):
    """How often the program's stream was opened while it played, and the queue that
    its last opening asked for, from the daemon's log."""
    if not path or not os.path.exists(path):
        return 0, None
    with open(path, errors="replace") as f:
        log = f.read()
    queues = re.findall(r"Requested tlength=([0-9.]+) ms", log)
    return len(re.findall(r'Created input [0-9]+ "(?:ALSA Playback|keysynth)"', log)), queues[-1] if queues else None


def outer(args):
    workdir = tempfile.mkdtemp(prefix="keysynth-soak.")
    recording = os.path.join(workdir, "recording.raw")
    results_path = os.path.join(workdir, "results.json")
    try:
        print("soak: %.0f s on ALSA \"default\" into a PulseAudio null sink, seed %d"
              % (args.duration, args.seed), flush=True)
        run = subprocess.run(
            [os.path.join(args.support, "pulse-null-sink.sh"), "--record", recording, "--",
             sys.executable, os.path.abspath(__file__), "--inner", "--binary", args.binary,
             "--duration", str(args.duration), "--seed", str(args.seed),
             "--workdir", workdir, "--results", results_path])
        with open(results_path) as f:
            results = json.load(f)
        if run.returncode != 0 or "end" not in results:
            print("soak: FAIL: the run itself failed (exit %d)" % run.returncode)
            return 1
        with open(recording, "rb") as f:
            data = f.read()
        return report(data, results)
    finally:
        if args.keep:
            print("soak: files kept in %s" % workdir)
        else:
            shutil.rmtree(workdir, ignore_errors=True)


def restart_silences(runs, note_ends):
    """The runs of silence that are restarts' own: each "MIAM" (its frame by the time it
    was read) claims the run nearest to where the median of all restarts puts it, and
    every run serves one "MIAM" at most. The median takes out the constant part of the
    time from the mixer's frame to its recording and to this script's reading."""
    def nearest(at, within):
        near = [run for run in runs if abs(run[0] - at) <= within]
        return min(near, key=lambda run: abs(run[0] - at)) if near else None
    offsets = sorted(run[0] - end for end in note_ends
                     for run in [nearest(end, READ_SLACK * RATE)] if run)
    if not offsets:
        return [], 0
    offset = offsets[len(offsets) // 2]
    claimed, stray = [], 0
    for end in note_ends:
        run = nearest(end + offset, PAIR_SLACK * RATE)
        if run and run not in claimed:
            claimed.append(run)
            stray = max(stray, abs(run[0] - end - offset))
    return claimed, stray


def report(data, results):
    frames = len(data) // 4
    first = re.match(rb"\x00*", data).end() // 4  # the first frame with a sound
    if first >= frames:
        print("soak: FAIL: the recording is silent")
        return 1
    # The recording runs at the sink's clock; its first sound is the first note.
    def frame_of(t):
        return first + int((t - results["first_note"]) * RATE)

    last = min(frames, frame_of(results["end"] - 0.05))
    runs = [(first + start, length)
            for start, length in zero_runs(data[first * 4: last * 4], RESTART_MIN_FRAMES)]
    restarts, stray = restart_silences(runs, [frame_of(t) for t in results["note_ends"]])
    longest = int(RESTART_MAX_MS * RATE / 1000)
    gaps = [run for run in runs if run[1] >= GAP_MS * RATE / 1000
            and not (run in restarts and run[1] <= longest)]
    daemon, unreadable = pulse_underruns(results.get("play_log"))
    if daemon is None:
        unreadable = results.get("pulse_log_error", unreadable)
    growth = results["rss_end_kib"] - results["rss_start_kib"]
    played = results["played"]
    counts = results["counts"]

    print("soak: played %.1f s (%.1f s of it recorded), %d window note keys, %d other "
          "window keys, %d console keys, %d notes ran out by themselves"
          % (played, (last - first) / RATE, counts["window note"], counts["window other"],
             counts["console"], len(results["note_ends"])))
    print("soak: gaps of %.0f ms or more while a note sounds: %d%s" % (
        GAP_MS, len(gaps), "" if not gaps else " (longest %.1f ms; first at %s s)" % (
            max(n for _, n in gaps) * 1000.0 / RATE,
            ", ".join("%.2f" % ((at - first) / RATE) for at, _ in gaps[:10]))))
    for at, length in gaps[:5]:  # what happened around the first gaps
        t = results["first_note"] + (at - first) / RATE
        print("soak:   gap of %.1f ms at %.2f s, after: %s" % (
            length * 1000.0 / RATE, (at - first) / RATE, "; ".join(
                "%+.2f s %s" % (when - t, what) for when, what in results["events"]
                if -1.0 <= when - t <= 0.2)))
    print("soak: restarts' own silences: %d, the longest %.1f ms (at most %.0f ms), found up "
          "to %.0f ms from where the restarts' median puts them (at most %.0f ms)" % (
              len(restarts), max([n for _, n in restarts] or [0]) * 1000.0 / RATE,
              RESTART_MAX_MS, stray * 1000.0 / RATE, PAIR_SLACK * 1000))
    print("soak: underruns in the PulseAudio daemon's log: %s"
          % ("cannot be read: " + unreadable if daemon is None else daemon))
    openings, queue = stream_openings(results.get("play_log"))
    if openings:
        print("soak: the program opened its stream %d more times while playing (its "
              "recovery from underruns); its last queue: %s ms" % (openings, queue))
    print("soak: resident memory %d KiB a few seconds in, %d KiB at the end: %+d KiB"
          % (results["rss_start_kib"], results["rss_end_kib"], growth))
    failures = []
    if gaps:
        failures.append("%d gaps while a note sounds" % len(gaps))
    if daemon is None:
        failures.append("the daemon's underruns cannot be read")
    elif daemon:
        failures.append("%d underruns in the daemon's log" % daemon)
    if growth > RSS_GOAL_KIB:
        failures.append("memory grew by %d KiB" % growth)
    print("soak: %s" % ("PASS" if not failures else "FAIL: " + "; ".join(failures)))
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--duration", type=float, default=600.0, help="seconds of playing")
    parser.add_argument("--seed", type=int, default=random.randrange(2**32))
    parser.add_argument("--support", default=os.path.join(os.path.dirname(
        os.path.abspath(__file__)), "..", "support"))
    parser.add_argument("--keep", action="store_true", help="keep the recording and logs")
    parser.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--workdir", help=argparse.SUPPRESS)
    parser.add_argument("--results", help=argparse.SUPPRESS)
    args = parser.parse_args()
    args.binary = os.path.abspath(args.binary)
    args.support = os.path.abspath(args.support)
    if args.inner:
        try:
            inner(args)
        except e2e.Failure as failure:
            print("soak: FAIL: %s" % failure)
            stderr = os.path.join(args.workdir, "stderr.txt")
            if os.path.exists(stderr):
                with open(stderr, encoding="latin-1") as f:
                    print("program's stderr:\n" + f.read()[-3000:])
            return 1
        return 0
    signal.signal(signal.SIGINT, signal.default_int_handler)
    return outer(args)


if __name__ == "__main__":
    sys.exit(main())
