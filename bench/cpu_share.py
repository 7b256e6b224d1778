#!/usr/bin/python3
"""CPU share of keysynth's threads in a steady run: the real program on ALSA's default
device, its console on a pipe, without a window (SDL's dummy video driver still gives
the surface that every buffer clears).

    tests/support/pulse-null-sink.sh -- bench/cpu_share.py build/keysynth [SECONDS [DRIVER]]

Prints each thread's share of one core over SECONDS (default 20) after a 3 s warm-up, on
the driver whose name begins with DRIVER (default: the first, "default"). The main
thread's busy loop keeps its core busy by design; the threads that render (the sound
mixer thread, or the server's real-time thread, which is started from it and so bears
its name) are those whose share matters (goal: under 2%). On JACK at 64-frame periods:

    JACK_NULL_SINK_PERIOD=64 tests/support/jack-null-sink.sh -- \
        bench/cpu_share.py build/keysynth 20 JACK

Arguments after DRIVER go to the program (for instance --wait). The functions here also
serve bench/wait_bench.py.
"""

import os
import re
import subprocess
import sys
import threading
import time

TICKS = os.sysconf("SC_CLK_TCK")


def thread_times(pid):
    """{tid: (name, cpu seconds, real-time)} for every thread of the process."""
    times = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                stat = f.read()
        except FileNotFoundError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()  # fields[0] is the state, field 3
        cpu = (int(fields[11]) + int(fields[12])) / TICKS  # utime + stime
        realtime = int(fields[38]) in (1, 2)  # policy: SCHED_FIFO or SCHED_RR
        times[tid] = (name, cpu, realtime)
    return times


def shares(pid, before, after, elapsed):
    """[(tid, name, share of one core in %, real-time)] between two thread_times."""
    return [(tid, name, 100 * (cpu - before.get(tid, (name, 0.0, False))[1]) / elapsed,
             realtime)
            for tid, (name, cpu, realtime) in sorted(after.items(), key=lambda item: int(item[0]))]


def rendering_thread(pid, thread_shares):
    """The entry of the thread that renders: the busiest but main (on JACK the process
    thread libjack starts, elsewhere the mixer thread)."""
    others = [entry for entry in thread_shares if entry[0] != str(pid)]
    return max(others, key=lambda entry: entry[2]) if others else None


class Program:
    """The real program on the output driver whose name begins with DRIVER, its console
    on a pipe, without a window."""

    def __init__(self, binary, driver, arguments=()):
        env = dict(os.environ)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        self.process = subprocess.Popen([binary, *arguments], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        env=env)
        self.pid = self.process.pid
        self.output = bytearray()
        threading.Thread(target=self._drain, daemon=True).start()
        # "1": a Windows output, refused here, so ALSA stays; then the driver's number.
        self.type(b"1")
        # The output menu ends with the same prompt as the driver list: wait for the list's.
        deadline = time.monotonic() + 30
        while not self._listed() and time.monotonic() < deadline:
            time.sleep(0.05)
        listing = self.output.split(b"Driver list")[-1].decode(errors="replace")
        numbers = [int(number) for number, name
                   in re.findall(r"^([0-9]+) - ([^\n]*)$", listing, re.M)
                   if name == driver or name.startswith(driver + " (")]
        if not numbers:
            self.process.kill()
            self.process.wait()
            sys.exit(f"cpu_share: no driver {driver} in the program's list:\n{listing}")
        self.type(bytes([ord("0") + numbers[0]]))

    def _listed(self):
        parts = self.output.split(b"Driver list")
        return len(parts) > 1 and b"Press a corresponding" in parts[-1]

    def _drain(self):
        for chunk in iter(lambda: self.process.stdout.read1(65536), b""):
            self.output.extend(chunk)

    def type(self, keys):
        self.process.stdin.write(keys)
        self.process.stdin.flush()

    def quit(self):
        """Types "." and waits for the end: True when the program exited with 0."""
        self.type(b".")
        self.process.wait(timeout=30)
        return self.process.returncode == 0


def main():
    binary = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 20.0
    driver = sys.argv[3] if len(sys.argv) > 3 else "default"
    program = Program(binary, driver, sys.argv[4:])
    time.sleep(3.0)

    before = thread_times(program.pid)
    start = time.monotonic()
    time.sleep(seconds)
    after = thread_times(program.pid)
    elapsed = time.monotonic() - start

    waits = "--wait" in sys.argv[4:]
    print(f"CPU share of one core over {elapsed:.1f} s of a steady run:")
    thread_shares = shares(program.pid, before, after, elapsed)
    renders = rendering_thread(program.pid, thread_shares)
    for entry in thread_shares:
        tid, name, share, realtime = entry
        role = {"sound mixer": "mixer thread"}.get(name, "")
        if entry is renders:
            role = "renders (goal under 2%)" + (", real-time" if realtime else "")
        if tid == str(program.pid):
            role = "main thread (" + ("waits for events" if waits else "busy loop, by design") + ")"
        print(f"  {name:<16} {share:6.2f}%  {role}")

    return 0 if program.quit() else 1


if __name__ == "__main__":
    sys.exit(main())
