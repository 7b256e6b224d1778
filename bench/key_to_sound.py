#!/usr/bin/python3
"""Key to sound on the whole path: a byte typed on keysynth's console (a pseudo-terminal)
until the sound server's sink puts out the first frame that the key changed.

    bench/key_to_sound.py --binary build/keysynth [--server pulse|pipewire|jack]
                          [--driver default|libpulse|pulse|JACK] [--keys N]
                          [--freeze-first | --wait-first] [--pattern]

It starts a private sound server (tests/support/SERVER-null-sink.sh), whose sink writes
every frame it plays into a FIFO read with a timestamp per read, runs the real program on
that server's driver, holds the envelope at sustain 0.5, and then N times, from a steady
sine, types "+" (the heard oscillator becomes a saw) and finds in the recording the first
frame that no sine can give: a jump of more than 3000 between two frames, or a value over
11000. Key to sound is the time from writing the byte to the read that brought that frame
out of the sink, plus the sink's own latency as the server reports it (the frames it
renders ahead of its clock). Prints the median, the 99th percentile and the maximum.

The drivers: "default" is the library's default driver (on a PipeWire server, PipeWire's
own stream; on PulseAudio, libpulse); "libpulse" is the same driver with
PIPEWIRE_REMOTE pointing nowhere in the program's environment only, so that on a
PipeWire server it plays through libpulse into pipewire-pulse; "JACK" is the JACK
driver (with --server jack: a JACK server on its dummy driver, whose recorder client
takes every period the program's ports play); any other name is the ALSA PCM of that
name ("pulse": ALSA's PCM to the server).

With --freeze-first, once the note plays and before the first key, the whole machine is
frozen once for 150 ms (tests/support/freeze-machine.py, which needs real-time
scheduling: exit status 77 when it is refused) and the keys begin 20 s later: long
enough for the queue the stall called for to be given back, so that key to sound shows
whether it was. --wait-first waits as long without the freeze: the run to compare with,
since the machine may stall by itself in those 20 s. With --pattern the machine is
frozen for 25 ms every 400 ms from 4 s before the first key to the last.

Then, in the same server run, a reference client plays the same way, at the latency the
library starts with and comes back to once its stalls are forgotten: on PipeWire's native
path build/bench/pw_reference, a plain pw_stream client that renders in its real-time
data thread as the library does, at a node latency of 128 frames, keyed from its standard
input as the program is from its console; on the others the server's own `pacat
--latency-msec=12`, which a feeder writes a sine and turns into a saw at each key (the
time the frames then waiting in its pipe take to go through is taken off). JACK has no such client: its period is every client's latency. For each,
the script also counts the gaps heard at the sink while its keys played (16 frames or
more of silence on both channels). Last comes one summary line: keysynth's median and
99th percentile, the reference's, and the ratio of keysynth's median to the reference's.
"""

import argparse
import array
import bisect
import contextlib
import fcntl
import importlib.util
import math
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SUPPORT = os.path.join(HERE, "..", "tests", "support")
RATE = 44100
SETTLE_S = 0.25  # a steady sine before each key, and the saw after it
FREEZE_MS = 150  # the one stall of --freeze-first
AFTER_FREEZE_S = 20.0  # from the freeze to the first key
NO_PIPEWIRE = "/nonexistent/pipewire-0"  # a PipeWire socket that is never there
FREEZE_TRIES = 3  # freezes tried until one holds on every CPU
PATTERN_MS, PATTERN_EVERY_MS = 25, 400  # the recurring stall of --pattern
LEARN_S = 4.0  # under --pattern, from its first stall to the first key
START_QUEUE_FRAMES = 512  # the library's queue at start, and once its stalls are forgotten
START_QUANTUM = 128  # the node latency of its PipeWire stream at start (a queue of two)
GAP_FRAMES = 16  # this many frames of silence in a playing stream: a gap heard
CHUNK_FRAMES = 64  # the reference feeder's writes
FEEDER_LEAD_FRAMES = 2048  # the most it keeps waiting in the pipe, ahead of the client


def load_e2e():
    spec = importlib.util.spec_from_file_location(
        "keysynth_e2e", os.path.join(HERE, "..", "tests", "app", "keysynth_e2e.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def status_lines(program, keys):
    """Reads the status lines of `keys` keys, so that the terminal never fills up and
    holds the program's main loop in a write."""
    for _ in range(keys):
        program.expect(re.compile(r"VCA \[[^\n]*\n"), "status lines")


def stream_view():
    """What the sound server's PulseAudio side says of the program's stream: the API it
    came through and the queue it holds for it (pactl's "Buffer Latency", the part the
    client wrote that the sink has not taken yet, and "Sink Latency")."""
    listing = subprocess.run(["pactl", "list", "sink-inputs"], capture_output=True,
                             text=True).stdout
    api = re.findall(r'client\.api = "([^"]*)"', listing)
    buffer_us = re.findall(r"Buffer Latency: ([0-9]+) usec", listing)
    sink_us = re.findall(r"Sink Latency: ([0-9]+) usec", listing)
    return "%s,%s,%s" % (api[0] if api else "none", buffer_us[0] if buffer_us else "?",
                         sink_us[0] if sink_us else "?")


def reference_command(args):
    """The sound server's own client for this path, at the latency the library starts with
    (and comes back to once its stalls are forgotten), reading 16-bit stereo at 44100 Hz
    from stdin; None where there is none (JACK: its period is every client's latency)."""
    if args.server == "jack":
        return None
    if args.server == "pipewire" and args.driver == "default":
        # A plain pw_stream client that renders in its data thread, as the library does,
        # keyed from its standard input: nothing waits in a pipe ahead of it.
        return [os.path.join(os.path.dirname(args.binary), "bench", "pw_reference"),
                str(START_QUANTUM)], "keyed"
    return ["pacat", "--playback", "--raw", "--format=s16le", "--rate=%d" % RATE,
            "--channels=2", "--latency-msec=%d" % math.ceil(START_QUEUE_FRAMES * 1000 / RATE),
            "--client-name=reference"], False


class Feeder:
    """Plays a sine through the reference client, through a pipe that it keeps
    FEEDER_LEAD_FRAMES ahead of the client (46 ms: a feeder that the machine holds up for
    a while does not starve the client), and turns it into a saw at each key(), as the
    program's "+" does. A key's
    moment is kept with what then waits in the pipe, ahead of the client: the time those
    frames take to go through is the feeder's, not the client's, and is taken off its key
    to sound."""

    def __init__(self, command, au):
        self.read_end, self.write_end = os.pipe()
        self.client = subprocess.Popen(command, stdin=self.read_end,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                       text=True)
        os.close(self.read_end)
        self.au = au
        self.saw = False
        self.key_wanted = False
        self.keys = []  # (monotonic s, frames in the pipe then)
        self.running = True
        self.thread = threading.Thread(target=self.feed, daemon=True)
        self.thread.start()

    def feed(self):
        phase = 0.0
        step = 441.0 / RATE
        if self.au:
            os.write(self.write_end, struct.pack(">4sIIIII", b".snd", 24, 0xFFFFFFFF, 3, RATE,
                                                 2))
        order = ">" if self.au else "<"
        waiting = array.array("i", [0])
        while self.running:
            fcntl.ioctl(self.write_end, termios.FIONREAD, waiting)
            if waiting[0] >= 4 * FEEDER_LEAD_FRAMES:
                time.sleep(0.001)
                continue
            if self.key_wanted:
                self.keys.append((time.monotonic(), waiting[0] // 4))
                self.saw, self.key_wanted = True, False
                phase = 0.0  # the saw starts at its top: the key's first frame is seen
            samples = []
            for _ in range(CHUNK_FRAMES):
                if self.saw:
                    value = int(12000 * (1.0 - 2.0 * phase))
                else:
                    value = int(5000 * math.sin(2 * math.pi * phase))
                samples += (value, value)
                phase = (phase + step) % 1.0
            try:
                os.write(self.write_end, struct.pack(order + "%dh" % len(samples), *samples))
            except OSError:
                return

    def key(self):
        """A saw from the next chunk on, for SETTLE_S; then the sine again."""
        self.key_wanted = True
        time.sleep(SETTLE_S)
        self.saw = False

    def close(self):
        self.running = False
        os.close(self.write_end)
        self.thread.join()
        _, said = self.client.communicate(timeout=10)
        return said


class KeyedClient:
    """A reference client that takes its keys on standard input, as the program does: "+"
    turns its sine into a saw, "-" back. Nothing waits ahead of it in a pipe."""

    def __init__(self, command):
        self.client = subprocess.Popen(command, stdin=subprocess.PIPE,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                       text=True)
        self.keys = []  # (monotonic s, 0)

    def key(self):
        self.keys.append((time.monotonic(), 0))
        self.client.stdin.write("+")
        self.client.stdin.flush()
        time.sleep(SETTLE_S)
        self.client.stdin.write("-")
        self.client.stdin.flush()

    def close(self):
        _, said = self.client.communicate(timeout=10)
        return said


def reference_keys(args, command, au):
    """The keys of the reference client, as (moment, frames ahead in the pipe), and the
    moments its steady part began and ended."""
    feeder = KeyedClient(command) if au == "keyed" else Feeder(command, au)
    try:
        time.sleep(1.0)
        begin = time.monotonic()
        for _ in range(args.keys):
            time.sleep(SETTLE_S)
            feeder.key()
        end = time.monotonic()
    finally:
        said = feeder.close()
    if feeder.client.returncode not in (0, None) and not feeder.keys:
        sys.stderr.write(said)
    return feeder.keys, begin, end


@contextlib.contextmanager
def stall_pattern(on):
    """With `on`, the recurring stall of --pattern in the background, from LEARN_S before
    the block's body to its end."""
    if not on:
        yield
        return
    pattern = subprocess.Popen([sys.executable, os.path.join(SUPPORT, "freeze-machine.py"),
                                str(PATTERN_MS), "--every", str(PATTERN_EVERY_MS), "--for",
                                "3600"])
    try:
        time.sleep(LEARN_S)
        yield
    finally:
        pattern.kill()  # its CPUs' processes follow it
        pattern.wait()


def play(args):
    """Inside the server's environment: drives the program, writes the key times."""
    e2e = load_e2e()
    workdir = tempfile.mkdtemp(prefix="key_to_sound.")
    e2e.WORKDIR = workdir
    times = []
    views = []  # (moment, stream_view())
    windows = []  # (who, begin, end): when each played its keys
    reference_times = []  # (moment, frames waiting in the feeder's pipe)
    freeze = None
    driver = args.driver
    extra = {}
    if driver == "libpulse":
        driver = "default"
        extra["PIPEWIRE_REMOTE"] = NO_PIPEWIRE
    try:
        with e2e.Keysynth(args.binary, e2e.program_env(extra=extra), workdir) as program:
            program.expect(e2e.OUTPUT_MENU, "output menu")
            program.wait_key_mode()
            program.send("1")  # no Direct Sound here: the Linux output stays
            program.expect(e2e.PROMPT, "driver prompt")
            listing = program.text
            names = dict((name, number) for number, name in
                         re.findall(r"^([0-9]+) - ([^\n]*)$", listing, re.M))
            number = next((n for name, n in names.items()
                           if name == driver or name.startswith(driver + " (")), None)
            if number is None:
                sys.exit("no driver %s in %s" % (driver, sorted(names)))
            program.send(chr(ord("0") + int(number)))
            program.expect("\nTRIG\n", "the first note")
            program.send(")" * 5)  # sustain 0.5: the note holds at half level
            program.send("+")  # the counter leaves 0: still a sine
            status_lines(program, 6)
            time.sleep(1.0)
            views.append(("start", stream_view()))
            if args.freeze_first:
                # freeze-machine.py leaves out, without a word, a CPU whose process came
                # too late for the freeze; only its line says that every CPU froze.
                for _ in range(FREEZE_TRIES):
                    freeze = subprocess.run(
                        [sys.executable, os.path.join(SUPPORT, "freeze-machine.py"),
                         "--verbose", str(FREEZE_MS)], capture_output=True, text=True)
                    if freeze.returncode != 0 or "freeze 1/1" in freeze.stdout:
                        break
                    sys.stderr.write("key_to_sound: the freeze did not hold on every CPU, "
                                     "again\n")
                    time.sleep(1.0)
                if freeze.returncode != 0 or "freeze 1/1" not in freeze.stdout:
                    sys.stderr.write(freeze.stdout + freeze.stderr)
                    e2e.end_with_dot(program)
                    sys.exit(freeze.returncode or 1)
            if args.freeze_first or args.wait_first:
                time.sleep(AFTER_FREEZE_S)
                views.append(("before_keys", stream_view()))
            with stall_pattern(args.pattern):
                windows.append(("program", time.monotonic()))
                for _ in range(args.keys):
                    time.sleep(SETTLE_S)
                    times.append(time.monotonic())
                    program.send("+")  # saw
                    status_lines(program, 1)
                    time.sleep(SETTLE_S)
                    program.send("++++")  # saw with offset, square, noise, back to the sine
                    status_lines(program, 4)
                windows[-1] += (time.monotonic(),)
            views.append(("after_keys", stream_view()))
            time.sleep(SETTLE_S)
            e2e.end_with_dot(program)
        reference = reference_command(args)
        if reference:
            with stall_pattern(args.pattern):
                reference_times, begin, end = reference_keys(args, *reference)
            windows.append(("reference", begin, end))
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    latency = subprocess.run(["pactl", "list", "sinks"], capture_output=True, text=True).stdout
    sink_us = re.findall(r"Latency: ([0-9]+) usec", latency)
    with open(args.keys_file, "w") as f:
        f.write("sink_us %s\n" % (sink_us[0] if sink_us else "0"))
        if freeze is not None:
            f.write("freeze %s\n" % " ".join(freeze.stdout.split()))
        for moment, view in views:
            f.write("view %s %s\n" % (moment, view))
        for who, begin, end in windows:
            f.write("window %s %.6f %.6f\n" % (who, begin, end))
        if reference:
            f.write("reference %s\n" % " ".join(reference[0]))
        for t, waiting in reference_times:
            f.write("reference_key %.6f %d\n" % (t, waiting))
        for t in times:
            f.write("%.6f\n" % t)


def percentile(values, p):
    return values[min(len(values) - 1, int(p * (len(values) - 1) + 0.5))]


def measure(args):
    workdir = tempfile.mkdtemp(prefix="key_to_sound.")
    recording = os.path.join(workdir, "sink.raw")
    keys_file = os.path.join(workdir, "keys")
    script = os.path.join(SUPPORT, args.server + "-null-sink.sh")
    try:
        result = subprocess.run(
            [script, "--record", recording, "--", sys.executable, os.path.abspath(__file__),
             "--inner", "--binary", args.binary, "--server", args.server, "--driver", args.driver,
             "--keys", str(args.keys), "--keys-file", keys_file]
            + (["--freeze-first"] if args.freeze_first else [])
            + (["--wait-first"] if args.wait_first else [])
            + (["--pattern"] if args.pattern else []))
        if result.returncode == 77:
            print("key_to_sound: the machine cannot be frozen here (no real-time scheduling)")
            return 77
        if result.returncode != 0:
            print("key_to_sound: the run failed with %d" % result.returncode)
            return 1
        with open(recording, "rb") as f:
            data = f.read()
        samples = struct.unpack("<%dh" % (len(data) // 4 * 2), data[: len(data) // 4 * 4])
        left, right = samples[0::2], samples[1::2]
        reads = []  # (monotonic s, frames out of the sink by then)
        with open(recording + ".times") as f:
            for line in f:
                t, size = line.split()
                reads.append((float(t), int(size) // 4))
        with open(keys_file) as f:
            sink_ms = int(f.readline().split()[1]) / 1000.0
            keys = []
            reference_keys_seen = []
            freeze = None
            reference = None
            views = []
            windows = {}
            for line in f:
                word = line.split()[0]
                if word == "freeze":
                    freeze = line.split(None, 1)[1].strip()
                elif word == "view":
                    views.append(line.split()[1:])
                elif word == "window":
                    who, begin, end = line.split()[1:]
                    windows[who] = (float(begin), float(end))
                elif word == "reference":
                    reference = line.split(None, 1)[1].strip()
                elif word == "reference_key":
                    t, waiting = line.split()[1:]
                    reference_keys_seen.append((float(t), int(waiting)))
                else:
                    keys.append((float(line), 0))
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    print("key_to_sound: %s server, driver %s%s: %d keys" %
          (args.server, args.driver,
           ", %g s after a %d ms freeze" % (AFTER_FREEZE_S, FREEZE_MS) if args.freeze_first
           else ", %g s after the start" % AFTER_FREEZE_S if args.wait_first
           else "", len(keys)) +
          (", under a %d ms freeze every %d ms (from %g s before the first key)" %
           (PATTERN_MS, PATTERN_EVERY_MS, LEARN_S) if args.pattern else ""))
    if freeze:
        print("  the freeze: %s" % freeze)
    for moment, view in views:
        api, buffer_us, sink_us = view.split(",")
        print("  the server's view of the stream (%s): client.api %s, buffer latency %s us, "
              "sink latency %s us" % (moment.replace("_", " "), api, buffer_us, sink_us))
    program = report("keysynth", keys, windows.get("program"), reads, left, right, sink_ms)
    theirs = None
    if reference:
        theirs = report(reference, reference_keys_seen, windows.get("reference"), reads,
                        left, right, sink_ms)
    summary = "  summary: keysynth median %s ms (p99 %s ms), gaps %s" % (
        ("%.2f" % program[0], "%.2f" % program[1], program[2]) if program
        else ("none", "none", "?"))
    if theirs:
        summary += "; reference median %.2f ms (p99 %.2f ms), gaps %d" % theirs
        if program:
            summary += "; ratio keysynth/reference median %.2f" % (program[0] / theirs[0])
    elif reference:
        summary += "; reference: no key found"
    else:
        summary += "; no reference client on this path"
    print(summary)
    return 0 if program else 1


def report(who, keys, window, reads, left, right, sink_ms):
    """Prints key to sound and the gaps heard for `who`'s keys; returns the median, the
    99th percentile and the number of gaps, or None when no key was found."""
    read_times = [t for t, _ in reads]
    delays = []
    for key, waiting in keys:
        # The first frame out of the sink once the key's frames could have reached it:
        # frames before it played earlier.
        k = bisect.bisect_left(read_times, key + waiting / RATE)
        if k == 0 or k >= len(reads):
            continue
        start = reads[k - 1][1]
        changed = next((n for n in range(max(start, 1), len(left))
                        if abs(left[n] - left[n - 1]) > 3000 or abs(left[n]) > 11000), None)
        if changed is None:
            continue
        out = next(t for t, frames in reads if frames > changed)
        delays.append((out - key - waiting / RATE) * 1000.0 + sink_ms)
    delays.sort()
    gaps = []
    if window:
        first = reads[max(0, bisect.bisect_left(read_times, window[0]) - 1)][1]
        last = reads[min(len(reads) - 1, bisect.bisect_left(read_times, window[1]))][1]
        run = 0
        for n in range(first, min(last, len(left))):
            if left[n] == 0 and right[n] == 0:
                run += 1
                continue
            if run >= GAP_FRAMES:
                gaps.append(run * 1000.0 / RATE)
            run = 0
    print("  %s: %d of %d keys found" % (who, len(delays), len(keys)))
    if not delays:
        return None
    print("    key to sound (the sink's reported latency of %.2f ms included): median "
          "%.2f ms, 99th percentile %.2f ms, max %.2f ms" %
          (sink_ms, percentile(delays, 0.5), percentile(delays, 0.99), delays[-1]))
    if window:
        print("    gaps heard at the sink in the %.1f s of its keys: %d%s" %
              (window[1] - window[0], len(gaps),
               " (%s ms)" % ", ".join("%.1f" % g for g in gaps[:10]) if gaps else ""))
    return percentile(delays, 0.5), percentile(delays, 0.99), len(gaps)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--server", default="pulse", choices=("pulse", "pipewire", "jack"))
    parser.add_argument("--driver", default="default")
    parser.add_argument("--keys", type=int, default=16)
    first = parser.add_mutually_exclusive_group()
    first.add_argument("--freeze-first", action="store_true",
                       help="freeze the machine for %d ms once the note plays, then wait "
                       "%g s before the keys" % (FREEZE_MS, AFTER_FREEZE_S))
    first.add_argument("--wait-first", action="store_true",
                       help="wait %g s once the note plays before the keys, without a freeze"
                       % AFTER_FREEZE_S)
    parser.add_argument("--pattern", action="store_true",
                        help="freeze the machine for %d ms every %d ms from %g s before the "
                        "first key on" % (PATTERN_MS, PATTERN_EVERY_MS, LEARN_S))
    parser.add_argument("--inner", action="store_true")
    parser.add_argument("--keys-file")
    args = parser.parse_args()
    args.binary = os.path.abspath(args.binary)
    sys.exit(play(args) if args.inner else measure(args))


if __name__ == "__main__":
    main()
