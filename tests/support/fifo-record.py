#!/usr/bin/python3
"""Copies what a sound server's sink writes into a FIFO to a file, through a 1 MiB pipe
buffer (about 6 s of 44100 Hz stereo 16-bit frames), so that a sink writing from a
real-time thread never finds the pipe full while this reader waits for the CPU.

    fifo-record.py FIFO FILE

Beside FILE, FILE.times gets a line "SECONDS BYTES" after each read: the monotonic time
at which FILE had reached BYTES, for a benchmark that times the sink's output.

It holds the FIFO open itself, so the pipe lives from before the server starts until
after it ends, across restarts. SIGUSR1: the writer has ended; everything it wrote is
copied, then FILE's length is appended to FILE.restarts as a line. SIGTERM: the same
copy, then the end.
"""
import fcntl
import os
import select
import signal
import sys
import time

F_SETPIPE_SZ = 1031

fifo, path = sys.argv[1], sys.argv[2]
if not os.path.exists(fifo):
    os.mkfifo(fifo, 0o666)
fd = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)  # never waits for a writer
try:
    fcntl.fcntl(fd, F_SETPIPE_SZ, 1 << 20)
except OSError:
    pass  # a smaller limit in /proc/sys/fs/pipe-max-size: the default 64 KiB serve

requests = []
signal.signal(signal.SIGUSR1, lambda *_: requests.append("mark"))
signal.signal(signal.SIGTERM, lambda *_: requests.append("end"))


def copy_all(out, times):
    while True:
        try:
            data = os.read(fd, 1 << 16)
        except BlockingIOError:
            return
        if not data:
            return
        out.write(data)
        times.write("%.6f %d\n" % (time.monotonic(), out.tell()))


with open(path, "wb") as out, open(path + ".times", "w") as times:
    while True:
        try:
            select.select([fd], [], [], 0.1)
        except InterruptedError:
            pass
        copy_all(out, times)
        while requests:
            request = requests.pop(0)
            copy_all(out, times)
            out.flush()
            if request == "end":
                sys.exit(0)
            with open(path + ".restarts", "a") as marks:
                marks.write("%d\n" % out.tell())
