#!/usr/bin/python3
"""Freezes the whole machine on demand, so that a test imposes a stall instead of hoping
that the machine stalls.

    freeze-machine.py [--after S] [--verbose] MS
    freeze-machine.py [--after S] [--verbose] MS --every P_MS --for TOTAL_S

The first form freezes for MS milliseconds now (or S seconds from now with --after); the
second freezes for MS milliseconds every P_MS milliseconds, for TOTAL_S seconds.

During a freeze every CPU this process may use spins in a SCHED_FIFO thread at the
highest priority, so no ordinary thread and no lower real-time thread (a sound server's,
a synth's audio thread) runs anywhere; only interrupts do. One process per CPU, forked,
pinned to its CPU: threads of one interpreter would not spin in parallel. The parent
computes every start and end once, as absolute CLOCK_MONOTONIC times, before forking;
each process sleeps until a start and spins until the end, so all CPUs come back at the
same moment with nothing to stop them. Between freezes the processes sleep.

The kernel stops real-time threads once they have had sched_rt_runtime_us
(/proc/sys/kernel, 950 ms by default) in a sched_rt_period_us (1 s): a longer freeze, or
freezes so close that some period would hold more, would be cut short by the kernel
without a word, so MS over 500 and such series are refused.

With --verbose, one line per freeze on stdout, once it is over: its start (CLOCK_MONOTONIC,
as Python's time.monotonic() and C's clock_gettime read it), how late the last CPU began
to spin, and the longest break in any spin (a break of more than a few microseconds means
the freeze did not hold there). Otherwise nothing is printed on success.

Exit status: 0 when every freeze was done; 2 for a bad use; 77 when real-time scheduling
is not allowed (not root, no RLIMIT_RTPRIO, no real-time runtime in this cgroup), so
that ctest counts a skip (SKIP_RETURN_CODE 77) and never a pass; 1 for any other failure.
"""
import argparse
import ctypes
import math
import os
import signal
import sys
import time

SKIP = 77
PR_SET_PDEATHSIG = 1
LEAD_NS = 20_000_000  # time for every child to be forked, pinned and waiting before t0


def number(text):
    value = float(text)
    if not math.isfinite(value):
        raise ValueError(text)
    return value


def parse():
    parser = argparse.ArgumentParser(description="Freezes every CPU for MS milliseconds.")
    parser.add_argument("ms", type=number, metavar="MS", help="length of a freeze, ms")
    parser.add_argument("--every", type=number, metavar="P_MS", help="period of freezes, ms")
    parser.add_argument("--for", dest="total", type=number, metavar="TOTAL_S",
                        help="length of the series, s")
    parser.add_argument("--after", type=number, default=0.0, metavar="S",
                        help="wait before the first freeze, s")
    parser.add_argument("--verbose", action="store_true", help="one line per freeze")
    args = parser.parse_args()
    if not args.ms > 0:
        parser.error("MS must be more than 0")
    if args.ms > 500:
        parser.error("MS over 500 is refused: the kernel stops real-time threads once they "
                     "have had sched_rt_runtime_us in a sched_rt_period_us "
                     "(/proc/sys/kernel, 950 ms a second by default), which would cut the "
                     "freeze short")
    if (args.every is None) != (args.total is None):
        parser.error("--every and --for go together")
    if args.every is not None:
        if not args.every > args.ms:
            parser.error("P_MS must be more than MS")
        if not args.total > 0:
            parser.error("TOTAL_S must be more than 0")
        busiest = busiest_period_ms(args.ms, args.every)
        runtime = rt_limit_ms()
        if runtime is not None and busiest >= runtime[0]:
            parser.error("%g ms every %g ms holds a CPU for %g ms in some %g ms, and the "
                         "kernel lets real-time threads have only %g ms of those "
                         "(sched_rt_runtime_us): the freezes would be cut short"
                         % (args.ms, args.every, busiest, runtime[1], runtime[0]))
    if not args.after >= 0:
        parser.error("S must not be negative")
    return args


def rt_limit_ms():
    """(runtime, period) of real-time throttling in ms, or None when there is none."""
    try:
        with open("/proc/sys/kernel/sched_rt_runtime_us") as f:
            runtime = int(f.read())
        with open("/proc/sys/kernel/sched_rt_period_us") as f:
            period = int(f.read())
    except (OSError, ValueError):
        return (950.0, 1000.0)  # the kernel's default
    if runtime < 0:
        return None
    return (runtime / 1000, period / 1000)


def busiest_period_ms(ms, every):
    """The most spinning that any throttling period can hold, at its worst alignment."""
    limit = rt_limit_ms()
    window = limit[1] if limit else 1000.0
    whole, rest = divmod(window, every)
    return whole * ms + min(ms, rest)


def schedule(args):
    """The (start, end) of every freeze, absolute CLOCK_MONOTONIC ns."""
    length = round(args.ms * 1e6)
    t0 = time.monotonic_ns() + round(args.after * 1e9) + LEAD_NS
    if args.every is None:
        return [(t0, t0 + length)]
    period = round(args.every * 1e6)
    total = round(args.total * 1e9)
    return [(t0 + k, t0 + k + length) for k in range(0, total, period)]


def set_fifo(pid):
    os.sched_setscheduler(pid, os.SCHED_FIFO,
                          os.sched_param(os.sched_get_priority_max(os.SCHED_FIFO)))


def refuse_realtime(why):
    print("freeze-machine: real-time scheduling is not allowed here (%s): a freeze needs "
          "SCHED_FIFO (root, CAP_SYS_NICE or RLIMIT_RTPRIO, and real-time runtime in this "
          "cgroup)" % why, file=sys.stderr)
    sys.exit(SKIP)


def spin(cpu, freezes, report):
    """The child's whole life: one freeze after another on its own CPU."""
    try:
        set_fifo(0)
    except PermissionError as e:
        os.write(report, b"fail %d %d %s\n" % (cpu, SKIP, str(e).encode()))
        return SKIP
    clock = time.monotonic_ns
    for k, (start, end) in enumerate(freezes):
        now = clock()
        if now >= end:
            continue  # only a child late beyond a whole freeze gets here
        while now < start:
            # A real-time thread has no timer slack: the wakeup is within microseconds.
            time.sleep((start - now) / 1e9)
            now = clock()
        began = now
        longest = 0
        while now < end:
            then = now
            now = clock()
            if now - then > longest:
                longest = now - then
        os.write(report, b"ok %d %d %d %d\n" % (k, cpu, began - start, longest))
    return 0


def fork_child(cpu, freezes, report, parent):
    pid = os.fork()
    if pid:
        return pid
    status = 1
    try:
        # A killed parent (a test's timeout) must not leave freezes behind.
        ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
        if os.getppid() != parent:
            os._exit(1)
        os.sched_setaffinity(0, {cpu})
        status = spin(cpu, freezes, report)
    except BaseException as e:
        try:
            os.write(report, b"fail %d 1 %s\n" % (cpu, repr(e).encode()))
        except BaseException:
            pass
    finally:
        os._exit(status)


def main():
    args = parse()
    signal.signal(signal.SIGINT, signal.SIG_DFL)  # no traceback: just go, children follow
    # Refused here, before any child runs, so that no partial freeze is ever done.
    try:
        set_fifo(0)
        os.sched_setscheduler(0, os.SCHED_OTHER, os.sched_param(0))
    except PermissionError as e:
        refuse_realtime(e.strerror)

    cpus = sorted(os.sched_getaffinity(0))
    freezes = schedule(args)
    reader, report = os.pipe()
    sys.stdout.flush()
    sys.stderr.flush()
    parent = os.getpid()
    children = {}
    for cpu in cpus:
        children[fork_child(cpu, freezes, report, parent)] = cpu
    os.close(report)

    done = {}
    failure = None
    pending = b""
    with os.fdopen(reader, "rb", buffering=0) as pipe:
        while True:
            data = pipe.read(4096)
            if not data:
                break
            pending += data
            *lines, pending = pending.split(b"\n")
            for line in lines:
                word, *fields = line.decode(errors="replace").split(" ")
                if word == "fail":
                    if failure is None:
                        failure = (int(fields[1]), fields[0], " ".join(fields[2:]))
                        for pid in children:
                            try:
                                os.kill(pid, signal.SIGKILL)
                            except ProcessLookupError:
                                pass
                    continue
                k, late, longest = int(fields[0]), int(fields[2]), int(fields[3])
                seen = done.setdefault(k, [])
                seen.append((late, longest))
                if len(seen) == len(cpus) and args.verbose:
                    start, end = freezes[k]
                    print("freeze %d/%d: %g ms at %.6f s on %d CPUs, last start %.3f ms "
                          "late, longest break %.3f ms"
                          % (k + 1, len(freezes), (end - start) / 1e6, start / 1e9,
                             len(cpus), max(s[0] for s in seen) / 1e6,
                             max(s[1] for s in seen) / 1e6), flush=True)

    statuses = []
    for pid in children:
        _, status = os.waitpid(pid, 0)
        statuses.append(os.waitstatus_to_exitcode(status))
    if failure is not None:
        code, cpu, why = failure
        if code == SKIP:
            refuse_realtime("CPU %s: %s" % (cpu, why))
        print("freeze-machine: CPU %s: %s" % (cpu, why), file=sys.stderr)
        return 1
    if any(statuses):
        print("freeze-machine: a child ended with status %s" % statuses, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
