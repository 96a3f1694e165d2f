"""Writes the tracks shipped in the korvo package (python/korvo/tracks/*.csv).

Run from the repository root: python tools/make_tracks.py
"""

import math
from pathlib import Path

OUT = Path(__file__).resolve().parent.parent / "python" / "korvo" / "tracks"


def write(name, rows, comment):
    lines = [f"# {comment}", "# x_m,y_m,w_tr_right_m,w_tr_left_m"]
    lines += [f"{x:.4f},{y:.4f},{wr:.3f},{wl:.3f}" for x, y, wr, wl in rows]
    (OUT / f"{name}.csv").write_text("\n".join(lines) + "\n")


def oval():
    # Two 12 m straights joined by half circles of 3 m radius, 2 m wide,
    # counter-clockwise; the start line is in the middle of the lower straight.
    straight, radius, step = 12.0, 3.0, 0.2
    pts = []
    n_s = int(straight / step)
    n_c = int(math.pi * radius / step)
    for k in range(n_s):  # lower straight, heading +x
        pts.append((-straight / 2 + k * step, -radius))
    for k in range(n_c):  # right half circle
        a = -math.pi / 2 + math.pi * k / n_c
        pts.append((straight / 2 + radius * math.cos(a), radius * math.sin(a)))
    for k in range(n_s):  # upper straight, heading -x
        pts.append((straight / 2 - k * step, radius))
    for k in range(n_c):  # left half circle
        a = math.pi / 2 + math.pi * k / n_c
        pts.append((-straight / 2 + radius * math.cos(a), radius * math.sin(a)))
    # Start the rows at the middle of the lower straight.
    start = n_s // 2
    pts = pts[start:] + pts[:start]
    write("oval", [(x, y, 1.0, 1.0) for x, y in pts], "korvo oval: 12 m straights, 3 m bends, 2 m wide")


def technical():
    # A closed curve with tight bends (down to 1.2 m radius), esses and a
    # sweeper: a polar curve r(a) with four harmonics, resampled to 0.15 m.
    def point(a):
        r = (7.0 + 2.2 * math.sin(2 * a) + 1.5 * math.cos(3 * a + 0.4) + 0.8 * math.sin(5 * a)
             + 0.5 * math.cos(4 * a + 1.0))
        return (1.25 * r * math.cos(a), r * math.sin(a))

    fine = [point(2 * math.pi * k / 20000) for k in range(20000)]
    cum = [0.0]
    for k in range(1, len(fine) + 1):
        (x0, y0), (x1, y1) = fine[k - 1], fine[k % len(fine)]
        cum.append(cum[-1] + math.hypot(x1 - x0, y1 - y0))
    length = cum[-1]
    n = int(length / 0.15)
    rows, j = [], 0
    for k in range(n):
        s = length * k / n
        while cum[j + 1] < s:
            j += 1
        t = (s - cum[j]) / (cum[j + 1] - cum[j])
        (x0, y0), (x1, y1) = fine[j], fine[(j + 1) % len(fine)]
        x, y = x0 + t * (x1 - x0), y0 + t * (y1 - y0)
        # Narrowest (1.6 m) on the far side of the lap, 1.9 m at the start.
        w = 0.8 + 0.15 * (1.0 + math.cos(math.atan2(y, x))) / 2.0
        rows.append((x, y, w, w))
    write("technical", rows, "korvo technical circuit: tight bends, esses and a sweeper, 1.6-1.9 m wide")


if __name__ == "__main__":
    OUT.mkdir(parents=True, exist_ok=True)
    oval()
    technical()
