"""What the MIDI tests read off a recording of the sink, and how they keep their verdict."""


class Verdict:
    """The checks of one run: each failing one is said as it comes; PASS once at the end."""

    def __init__(self):
        self.ok = True

    def expect(self, condition, what):
        if not condition:
            print("FAIL: " + what)
        self.ok = self.ok and condition

    def end(self):
        """Says PASS when every check held; the exit status."""
        print("PASS" if self.ok else "")
        return 0 if self.ok else 1


def find_onsets(samples, silent_before):
    """The frames where sound starts after at least silent_before frames of silence."""
    found = []
    quiet = 0
    for i, value in enumerate(samples):
        if value == 0:
            quiet += 1
            continue
        if quiet >= silent_before:
            found.append(i)
        quiet = 0
    return found


def pitch_in(samples, frames, rate):
    """Hz from the upward zero crossings among `frames` (a range); 0 without two."""
    crossings = [f for f in frames if samples[f - 1] < 0 <= samples[f]]
    if len(crossings) < 2:
        return 0.0
    return (len(crossings) - 1) * rate / (crossings[-1] - crossings[0])
