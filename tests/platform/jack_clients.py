"""The JACK clients the MIDI tests play and listen with, on the private server of
tests/support/jack-null-sink.sh: a keyboard that sends messages at chosen frames, and a
probe that records a port with the server's frame time."""

import struct
import threading

import jack


class Keyboard:
    """A client whose MIDI output "out" plays scheduled messages, each at its frame (one
    whose frame has passed, in a cycle the client missed, at the cycle's first frame).
    `sent` gets (frame, bytes) as written; `xruns` the server's dropouts, in which a client
    late for its cycle may lose its messages."""

    def __init__(self, name, physical=False):
        self.client = jack.Client(name, no_start_server=True)
        self.out = self.client.midi_outports.register("out", is_physical=physical)
        self.rate, self.period = self.client.samplerate, self.client.blocksize
        self.schedule, self.sent, self.xruns = [], [], []
        self.lock = threading.Lock()
        self.client.set_process_callback(self._send)
        self.client.set_xrun_callback(lambda delay: self.xruns.append(delay))

    def _send(self, frames):
        self.out.clear_buffer()
        start = self.client.last_frame_time
        with self.lock:
            while self.schedule and self.schedule[0][0] < start + frames:
                frame, message = self.schedule.pop(0)
                offset = max(0, frame - start)
                self.out.write_midi_event(offset, message)
                self.sent.append((start + offset, message))

    def play(self, messages):
        """Schedules (frame, bytes) pairs, in any order."""
        with self.lock:
            self.schedule.extend((frame, bytes(message)) for frame, message in messages)
            self.schedule.sort(key=lambda item: item[0])

    def now(self):
        return self.client.frame_time


class Probe:
    """A client recording the port `source` (connected once activated) with the server's
    frame time of each cycle."""

    def __init__(self, name, source):
        self.client = jack.Client(name, no_start_server=True)
        self.port = self.client.inports.register("in")
        self.recording = []
        self.source = source
        self.client.set_process_callback(
            lambda frames: self.recording.append((self.client.last_frame_time,
                                                  bytes(self.port.get_buffer()))))

    def start(self):
        self.client.activate()
        self.client.connect(self.source, self.port)

    def samples(self):
        """{frame: sample} of every cycle recorded; a cycle the probe missed is absent."""
        found = {}
        for start, buffer in self.recording:
            for i, value in enumerate(struct.unpack("%df" % (len(buffer) // 4), buffer)):
                found[start + i] = value
        return found


def close(*clients):
    """Deactivates and closes the clients, keyboards and probes alike."""
    for client in clients:
        client.client.deactivate()
    for client in clients:
        client.client.close()
