#!/usr/bin/python3
"""Draws one run of the stream over time as an SVG: the queue kept ahead of the speaker,
the glitches heard and the machine's own stalls.

    bench/plot_queue.py TRACE OUT.svg [TITLE]

TRACE is what stream_bench writes with STREAM_BENCH_TRACE=TRACE: lines
"figures SECONDS QUEUE_MS LONGEST_MS GLITCHES FREEZES" and "stall SECONDS LENGTH_MS".
"""

import sys

WIDTH, HEIGHT = 900, 360
LEFT, RIGHT, TOP, BOTTOM = 60, 20, 40, 50


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    title = sys.argv[3] if len(sys.argv) == 4 else "keysynth: the queue over one run"
    figures, stalls = [], []
    with open(sys.argv[1]) as trace:
        for line in trace:
            fields = line.split()
            if fields and fields[0] == "figures":
                figures.append((float(fields[1]), float(fields[2]), int(fields[4])))
            elif fields and fields[0] == "stall":
                stalls.append((float(fields[1]), float(fields[2])))
    if not figures:
        sys.exit("plot_queue: no figures in " + sys.argv[1])
    seconds = max(figures[-1][0], 1.0)
    top_ms = max([120.0] + [q for _, q, _ in figures] + [s for _, s in stalls])
    x = lambda t: LEFT + (WIDTH - LEFT - RIGHT) * t / seconds
    y = lambda v: HEIGHT - BOTTOM - (HEIGHT - TOP - BOTTOM) * v / top_ms

    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{WIDTH}" height="{HEIGHT}" '
           f'font-family="sans-serif" font-size="12">',
           f'<rect width="{WIDTH}" height="{HEIGHT}" fill="white"/>',
           f'<text x="{LEFT}" y="20" font-size="14">{title}</text>']
    for ms in range(0, int(top_ms) + 1, 20):
        out.append(f'<line x1="{LEFT}" x2="{WIDTH - RIGHT}" y1="{y(ms):.1f}" y2="{y(ms):.1f}" '
                   'stroke="#ddd"/>')
        out.append(f'<text x="{LEFT - 6}" y="{y(ms) + 4:.1f}" text-anchor="end">{ms}</text>')
    step = 5 if seconds <= 60 else 10
    for t in range(0, int(seconds) + 1, step):
        out.append(f'<text x="{x(t):.1f}" y="{HEIGHT - BOTTOM + 16}" '
                   f'text-anchor="middle">{t}</text>')
    out.append(f'<text x="{(LEFT + WIDTH - RIGHT) / 2}" y="{HEIGHT - 12}" '
               'text-anchor="middle">seconds</text>')
    out.append(f'<text x="14" y="{(TOP + HEIGHT - BOTTOM) / 2}" text-anchor="middle" '
               f'transform="rotate(-90 14 {(TOP + HEIGHT - BOTTOM) / 2})">ms</text>')
    # The machine's stalls, as bars of their length.
    for at, length in stalls:
        out.append(f'<line x1="{x(at):.1f}" x2="{x(at):.1f}" y1="{y(0):.1f}" '
                   f'y2="{y(length):.1f}" stroke="#f0a030" stroke-width="2"/>')
    # The queue, as a step line.
    points = []
    for (t, queue, _), (t_next, _, _) in zip(figures, figures[1:] + [figures[-1]]):
        points.append(f"{x(t):.1f},{y(queue):.1f} {x(t_next):.1f},{y(queue):.1f}")
    out.append(f'<polyline fill="none" stroke="#2060c0" stroke-width="2" '
               f'points="{" ".join(points)}"/>')
    # The glitches, as red marks where the count grew.
    heard = 0
    for t, _, glitches in figures:
        if glitches > heard:
            out.append(f'<circle cx="{x(t):.1f}" cy="{y(0):.1f}" r="4" fill="#d02020"/>')
        heard = glitches
    legend = [("#2060c0", "queue kept ahead of the speaker (ms)"),
              ("#f0a030", "machine stall (ms)"), ("#d02020", "glitch heard")]
    for k, (colour, text) in enumerate(legend):
        lx = WIDTH - RIGHT - 250
        ly = TOP + 8 + 16 * k
        out.append(f'<rect x="{lx}" y="{ly - 9}" width="10" height="10" fill="{colour}"/>')
        out.append(f'<text x="{lx + 16}" y="{ly}">{text}</text>')
    out.append("</svg>")
    with open(sys.argv[2], "w") as svg:
        svg.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
