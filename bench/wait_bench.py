#!/usr/bin/python3
"""What the main loop's spin costs a JACK server, against --wait: the real program on the
JACK driver of the private server at 128-frame periods, its console on a pipe, without a
window, in turns of spin (no option), --wait and no keysynth at all, so that the
machine's noise falls on each alike.

    tests/support/jack-null-sink.sh -- bench/wait_bench.py build/keysynth [ROUNDS [SECONDS]]

Each of ROUNDS (default 2) runs the program once without and once with --wait, each for
SECONDS (default 10) after a 2 s warm-up, then lets the server run SECONDS with no
keysynth. Over each steady stretch it reads the CPU share of one core of the main thread
and of the thread that renders (JACK's real-time thread in the program), and counts the
xruns the server reports to a client of this script's own (its xrun callback; the client
has no process callback, so it takes no part in the cycles). Starts and ends, where a
client joining or leaving the graph may cost a cycle, are not counted. Prints each
stretch, then the sums for each mode.
"""

import os
import sys
import threading
import time

import jack

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cpu_share import Program, rendering_thread, shares, thread_times  # noqa: E402

WARM_UP = 2.0
MODES = [("spin", []), ("--wait", ["--wait"]), ("no keysynth", None)]


class XrunCounter:
    def __init__(self):
        self.client = jack.Client("wait_bench_xruns", no_start_server=True)
        self.lock = threading.Lock()
        self.count = 0
        self.client.set_xrun_callback(self._xrun)
        self.client.activate()

    def _xrun(self, delayed_usecs):
        with self.lock:
            self.count += 1

    def read(self):
        with self.lock:
            return self.count


def stretch(binary, arguments, seconds, xruns):
    """One steady stretch: (main share, rendering share, xruns, seconds), the shares None
    without the program; None when the program failed."""
    if arguments is None:
        start_xruns, start = xruns.read(), time.monotonic()
        time.sleep(seconds)
        return None, None, xruns.read() - start_xruns, time.monotonic() - start
    program = Program(binary, "JACK", arguments)
    time.sleep(WARM_UP)
    before = thread_times(program.pid)
    start_xruns, start = xruns.read(), time.monotonic()
    time.sleep(seconds)
    after = thread_times(program.pid)
    counted, elapsed = xruns.read() - start_xruns, time.monotonic() - start
    if not program.quit():
        print(f"wait_bench: keysynth {' '.join(arguments)} exited with "
              f"{program.process.returncode}", file=sys.stderr)
        return None
    thread_shares = shares(program.pid, before, after, elapsed)
    main_share = next(share for tid, _, share, _ in thread_shares if tid == str(program.pid))
    renders = rendering_thread(program.pid, thread_shares)
    return main_share, renders[2] if renders else 0.0, counted, elapsed


def describe(main_share, render_share, counted, elapsed):
    if main_share is None:
        return f"xruns {counted} in {elapsed:.1f} s"
    return (f"main thread {main_share:6.2f} %, rendering thread {render_share:5.2f} %, "
            f"xruns {counted} in {elapsed:.1f} s")


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    binary = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 2
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 10.0
    xruns = XrunCounter()
    print(f"JACK at {xruns.client.blocksize}-frame periods, {xruns.client.samplerate} Hz; "
          f"{rounds} rounds of {seconds:g} s a mode, in turn: "
          + ", ".join(name for name, _ in MODES))
    totals = {name: [] for name, _ in MODES}
    for number in range(1, rounds + 1):
        for name, arguments in MODES:
            result = stretch(binary, arguments, seconds, xruns)
            if result is None:
                return 1
            totals[name].append(result)
            print(f"  round {number}, {name + ':':<12} {describe(*result)}", flush=True)
    xruns.client.deactivate()
    xruns.client.close()

    print("summary:")
    for name, results in totals.items():
        elapsed = sum(result[3] for result in results)
        counted = sum(result[2] for result in results)
        if results[0][0] is None:
            print(f"  {name + ':':<12} {describe(None, None, counted, elapsed)}")
            continue
        main_share = sum(result[0] * result[3] for result in results) / elapsed
        render_share = sum(result[1] * result[3] for result in results) / elapsed
        print(f"  {name + ':':<12} {describe(main_share, render_share, counted, elapsed)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
