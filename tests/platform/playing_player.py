"""tests/platform/midi_player.cpp as the MIDI tests run it: started on a driver, waited
for until it plays, and ended by closing its standard input, with what it printed."""

import subprocess
import threading
import time


class Player:
    def __init__(self, path, driver, env=None, stderr=None, args=()):
        self.process = subprocess.Popen([path, driver, *args], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True, env=env,
                                        stderr=stderr)
        self.printed = []  # its lines, as they come
        self.reader = threading.Thread(target=lambda: self.printed.extend(self.process.stdout),
                                       daemon=True)
        self.reader.start()

    def plays(self, within_s=10):
        """True once the player says it plays; false if it ends or within_s pass first."""
        deadline = time.monotonic() + within_s
        while "playing\n" not in self.printed:
            if time.monotonic() > deadline or self.process.poll() is not None:
                return False
            time.sleep(0.01)
        return True

    def finish(self):
        """Ends the player; what it printed, whole."""
        self.process.stdin.close()
        self.process.wait(timeout=10)
        self.reader.join(timeout=5)
        return self.printed
