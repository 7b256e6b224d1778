#!/usr/bin/python3
"""Copies a FIFO into a file until its last writer closes it, through a 1 MiB pipe
buffer (about 6 s of 44100 Hz stereo 16-bit frames), so that a writer on a real-time
thread never finds the pipe full while this reader waits for the CPU.

    fifo-record.py FIFO FILE [--append]
"""
import fcntl
import os
import sys

F_SETPIPE_SZ = 1031

fifo, path = sys.argv[1], sys.argv[2]
fd = os.open(fifo, os.O_RDONLY)
try:
    fcntl.fcntl(fd, F_SETPIPE_SZ, 1 << 20)
except OSError:
    pass  # a smaller limit in /proc/sys/fs/pipe-max-size: the default 64 KiB serve
with open(path, "ab" if "--append" in sys.argv[3:] else "wb") as out:
    while True:
        data = os.read(fd, 1 << 16)
        if not data:
            break
        out.write(data)
