#!/usr/bin/python3
"""Key to sound on the whole path: a byte typed on keysynth's console (a pseudo-terminal)
until the sound server's sink puts out the first frame that the key changed.

    bench/key_to_sound.py --binary build/keysynth [--server pulse|pipewire|jack]
                          [--driver default|libpulse|pulse|JACK] [--keys N]
                          [--freeze-first | --wait-first]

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
since the machine may stall by itself in those 20 s.
"""

import argparse
import bisect
import importlib.util
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SUPPORT = os.path.join(HERE, "..", "tests", "support")
RATE = 44100
SETTLE_S = 0.25  # a steady sine before each key, and the saw after it
FREEZE_MS = 150  # the one stall of --freeze-first
AFTER_FREEZE_S = 20.0  # from the freeze to the first key
NO_PIPEWIRE = "/nonexistent/pipewire-0"  # a PipeWire socket that is never there
FREEZE_TRIES = 3  # freezes tried until one holds on every CPU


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


def play(args):
    """Inside the server's environment: drives the program, writes the key times."""
    e2e = load_e2e()
    workdir = tempfile.mkdtemp(prefix="key_to_sound.")
    e2e.WORKDIR = workdir
    times = []
    views = []  # (moment, stream_view())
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
            for _ in range(args.keys):
                time.sleep(SETTLE_S)
                times.append(time.monotonic())
                program.send("+")  # saw
                status_lines(program, 1)
                time.sleep(SETTLE_S)
                program.send("++++")  # saw with offset, square, noise, back to the sine
                status_lines(program, 4)
            views.append(("after_keys", stream_view()))
            time.sleep(SETTLE_S)
            e2e.end_with_dot(program)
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
             "--inner", "--binary", args.binary, "--driver", args.driver,
             "--keys", str(args.keys), "--keys-file", keys_file]
            + (["--freeze-first"] if args.freeze_first else [])
            + (["--wait-first"] if args.wait_first else []))
        if result.returncode == 77:
            print("key_to_sound: the machine cannot be frozen here (no real-time scheduling)")
            return 77
        if result.returncode != 0:
            print("key_to_sound: the run failed with %d" % result.returncode)
            return 1
        with open(recording, "rb") as f:
            data = f.read()
        left = struct.unpack("<%dh" % (len(data) // 4 * 2), data[: len(data) // 4 * 4])[0::2]
        reads = []  # (monotonic s, frames out of the sink by then)
        with open(recording + ".times") as f:
            for line in f:
                t, size = line.split()
                reads.append((float(t), int(size) // 4))
        with open(keys_file) as f:
            sink_ms = int(f.readline().split()[1]) / 1000.0
            keys = []
            freeze = None
            views = []
            for line in f:
                if line.startswith("freeze "):
                    freeze = line.split(None, 1)[1].strip()
                elif line.startswith("view "):
                    views.append(line.split()[1:])
                else:
                    keys.append(float(line))
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    read_times = [t for t, _ in reads]
    delays = []
    for key in keys:
        # The first frame out of the sink after the key: frames before it played earlier.
        k = bisect.bisect_left(read_times, key)
        if k == 0 or k >= len(reads):
            continue
        start = reads[k - 1][1]
        changed = next((n for n in range(max(start, 1), len(left))
                        if abs(left[n] - left[n - 1]) > 3000 or abs(left[n]) > 11000), None)
        if changed is None:
            continue
        out = next(t for t, frames in reads if frames > changed)
        delays.append((out - key) * 1000.0 + sink_ms)
    delays.sort()
    print("key_to_sound: %s server, driver %s%s: %d of %d keys found" %
          (args.server, args.driver,
           ", %g s after a %d ms freeze" % (AFTER_FREEZE_S, FREEZE_MS) if args.freeze_first
           else ", %g s after the start" % AFTER_FREEZE_S if args.wait_first
           else "", len(delays), len(keys)))
    if freeze:
        print("  the freeze: %s" % freeze)
    for moment, view in views:
        api, buffer_us, sink_us = view.split(",")
        print("  the server's view of the stream (%s): client.api %s, buffer latency %s us, "
              "sink latency %s us" % (moment.replace("_", " "), api, buffer_us, sink_us))
    if not delays:
        return 1
    print("  key to sound (the sink's reported latency of %.2f ms included): median %.2f ms, "
          "99th percentile %.2f ms, max %.2f ms" %
          (sink_ms, percentile(delays, 0.5), percentile(delays, 0.99), delays[-1]))
    return 0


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
    parser.add_argument("--inner", action="store_true")
    parser.add_argument("--keys-file")
    args = parser.parse_args()
    args.binary = os.path.abspath(args.binary)
    sys.exit(play(args) if args.inner else measure(args))


if __name__ == "__main__":
    main()
