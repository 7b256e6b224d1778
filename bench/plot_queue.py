#!/usr/bin/python3
"""Draws a trace of bench/key_to_sound.py --trace as an SVG: the queue the sound server
holds for the program's stream (pactl's "Buffer Latency") over time, with the freeze
and the keys marked.

    bench/plot_queue.py TRACE OUT.svg [TITLE]
"""

import sys

RATE = 44100
CAP_FRAMES = 4352  # the longest queue the library keeps
WIDTH, HEIGHT = 720, 340
LEFT, RIGHT, TOP, BOTTOM = 60, 20, 40, 50


def read(path):
    samples, freeze, keys = [], None, None
    with open(path) as f:
        for line in f:
            words = line.split()
            if not words:
                continue
            if words[0] == "freeze":
                freeze = float(words[1])
            elif words[0] == "keys":
                keys = (float(words[1]), float(words[2]))
            elif words[1] != "?":
                samples.append((float(words[0]), int(words[1]) / 1000.0))
    return samples, freeze, keys


def escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    samples, freeze, keys = read(sys.argv[1])
    if not samples:
        sys.exit("plot_queue: no reading in %s" % sys.argv[1])
    title = sys.argv[3] if len(sys.argv) == 4 else "Queue the server holds for the stream"
    origin = freeze if freeze is not None else samples[0][0]
    t0 = samples[0][0] - origin
    t1 = samples[-1][0] - origin
    cap_ms = CAP_FRAMES * 1000.0 / RATE
    top_ms = max(max(ms for _, ms in samples), cap_ms) * 1.1
    top_ms = (int(top_ms / 20) + 1) * 20

    def x(t):
        return LEFT + (t - t0) / (t1 - t0) * (WIDTH - LEFT - RIGHT)

    def y(ms):
        return HEIGHT - BOTTOM - ms / top_ms * (HEIGHT - TOP - BOTTOM)

    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
           'viewBox="0 0 %d %d" font-family="sans-serif" font-size="12">'
           % (WIDTH, HEIGHT, WIDTH, HEIGHT),
           '<rect width="100%" height="100%" fill="white"/>',
           '<text x="%d" y="20" font-size="14">%s</text>' % (LEFT, escape(title))]
    if keys is not None:
        a, b = x(keys[0] - origin), x(keys[1] - origin)
        out.append('<rect x="%.1f" y="%d" width="%.1f" height="%d" fill="#e8f0ff"/>'
                   % (a, TOP, b - a, HEIGHT - TOP - BOTTOM))
        out.append('<text x="%.1f" y="%d" fill="#3060c0">keys</text>' % (a + 4, TOP + 14))
    for ms in range(0, top_ms + 1, 20):
        out.append('<line x1="%d" x2="%d" y1="%.1f" y2="%.1f" stroke="#ddd"/>'
                   % (LEFT, WIDTH - RIGHT, y(ms), y(ms)))
        out.append('<text x="%d" y="%.1f" text-anchor="end">%d</text>' % (LEFT - 6, y(ms) + 4, ms))
    step = 5 if t1 - t0 > 20 else 2
    t = int(t0 / step) * step
    while t <= t1:
        if t >= t0:
            out.append('<text x="%.1f" y="%d" text-anchor="middle">%d</text>'
                       % (x(t), HEIGHT - BOTTOM + 16, t))
        t += step
    out.append('<text x="%d" y="%d" text-anchor="middle">s%s</text>'
               % ((LEFT + WIDTH - RIGHT) // 2, HEIGHT - 12,
                  " from the freeze" if freeze is not None else ""))
    out.append('<text x="14" y="%d" transform="rotate(-90 14 %d)" text-anchor="middle">ms</text>'
               % ((TOP + HEIGHT - BOTTOM) // 2, (TOP + HEIGHT - BOTTOM) // 2))
    out.append('<line x1="%d" x2="%d" y1="%.1f" y2="%.1f" stroke="#c04040" '
               'stroke-dasharray="5,4"/>' % (LEFT, WIDTH - RIGHT, y(cap_ms), y(cap_ms)))
    out.append('<text x="%d" y="%.1f" text-anchor="end" fill="#c04040">the library\'s '
               'longest queue, %d frames</text>' % (WIDTH - RIGHT - 4, y(cap_ms) - 5, CAP_FRAMES))
    if freeze is not None:
        out.append('<line x1="%.1f" x2="%.1f" y1="%d" y2="%d" stroke="#c08000"/>'
                   % (x(0), x(0), TOP, HEIGHT - BOTTOM))
        out.append('<text x="%.1f" y="%d" fill="#c08000">150 ms freeze</text>'
                   % (x(0) + 4, TOP + 30))
    points = " ".join("%.1f,%.1f" % (x(t - origin), y(ms)) for t, ms in samples)
    out.append('<polyline fill="none" stroke="black" stroke-width="1.5" points="%s"/>' % points)
    out.append('<line x1="%d" x2="%d" y1="%d" y2="%d" stroke="black"/>'
               % (LEFT, WIDTH - RIGHT, HEIGHT - BOTTOM, HEIGHT - BOTTOM))
    out.append('<line x1="%d" x2="%d" y1="%d" y2="%d" stroke="black"/>'
               % (LEFT, LEFT, TOP, HEIGHT - BOTTOM))
    out.append("</svg>")
    with open(sys.argv[2], "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
