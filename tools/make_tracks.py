"""Writes the tracks shipped in the korvo package (python/korvo/tracks/): the
centre-line files oval.csv, technical.csv and hairpins.csv, and the map
lab.yaml with lab.pgm.

Run from the repository root: python tools/make_tracks.py (needs numpy)
"""

import math
from pathlib import Path

import numpy as np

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
    write("oval", [(x, y, 1.0, 1.0) for x, y in pts],
          "korvo oval: 12 m straights, 3 m bends, 2 m wide")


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
    write("technical", rows,
          "korvo technical circuit: tight bends, esses and a sweeper, 1.6-1.9 m wide")


def turtle(pieces, step=0.01):
    """Points every `step` metres along straights ("S", length) and arcs ("A",
    radius, degrees, positive left), from (0, 0) heading +x."""
    x = y = h = 0.0
    pts = []
    for piece in pieces:
        if piece[0] == "S":
            n = max(1, round(piece[1] / step))
            for _ in range(n):
                pts.append((x, y))
                x += math.cos(h) * piece[1] / n
                y += math.sin(h) * piece[1] / n
        else:
            radius, turn = piece[1], math.radians(piece[2])
            side = 1.0 if turn > 0 else -1.0
            cx, cy = x - side * radius * math.sin(h), y + side * radius * math.cos(h)
            n = max(1, round(abs(turn) * radius / step))
            for _ in range(n):
                pts.append((x, y))
                h += turn / n
                x, y = cx + side * radius * math.sin(h), cy - side * radius * math.cos(h)
    return np.array(pts), (x, y, h)


def resampled(fine, spacing):
    """The closed polyline `fine` at `spacing` metres, as arrays x, y."""
    closed = np.vstack([fine, fine[:1]])
    cum = np.concatenate([[0.0], np.cumsum(np.hypot(*np.diff(closed, axis=0).T))])
    n = int(cum[-1] / spacing)
    s = cum[-1] * np.arange(n) / n
    return np.interp(s, cum, closed[:, 0]), np.interp(s, cum, closed[:, 1])


def hairpins():
    # A 1/10-scale club circuit, 2.2 m wide, about 360 m: a long straight,
    # three hairpins of 1.3 to 1.5 m radius whose legs lie 2.6 to 3 m apart,
    # sweepers, a chicane and two more hairpins. Digitised every 0.3 m with
    # 1.5 cm of noise, as a hand-made centre line is, so that the radius
    # through three points drops to 0.6-1.1 m in the hairpins, below the
    # half-width: the inner edge folds there and korvo trims it.
    def straight(length):
        return ("S", length)

    def left(radius, degrees=180.0):
        return ("A", radius, degrees)

    def right(radius, degrees=180.0):
        return ("A", radius, -degrees)

    pieces = [straight(100), left(1.4), straight(40), right(1.5), straight(40), left(1.3),
              straight(12), right(4, 90), straight(6), left(4, 90), straight(10), left(3, 45),
              right(3, 45), straight(8), left(1.6), straight(14), right(1.8), straight(10)]
    _, (x, y, _) = turtle(pieces)
    # Back along y to x = 0, and round two quarter circles to the start.
    pieces += [straight(x), left(3.0, 90), straight(y - 6.0), left(3.0, 90)]
    fine, _ = turtle(pieces)
    xs, ys = resampled(fine, 0.3)
    noise = np.random.default_rng(3).normal(0.0, 0.015, (2, xs.size))
    rows = [(x, y, 1.1, 1.1) for x, y in zip(xs + noise[0], ys + noise[1])]
    write("hairpins", rows, "korvo hairpins: a 1/10-scale club circuit, 2.2 m wide, hairpins "
          "tighter than its width, digitised every 0.3 m by hand")


def lab():
    # A map as a team would make it of its lab track by SLAM: 12 x 9 m at
    # 5 cm a cell, a 2.2 m corridor round a kidney-shaped infield, walls two
    # cells thick where the lidar saw them, unknown (grey) beyond, and a cone
    # standing in the corridor. The world origin, where mapping began, lies
    # on the corridor.
    resolution, width, height = 0.05, 240, 180
    a = np.linspace(0.0, 2.0 * math.pi, 720, endpoint=False)
    r = 1.0 - 0.22 * np.cos(2.0 * a) + 0.12 * np.sin(3.0 * a)
    cx, cy = 6.0 + 3.9 * r * np.cos(a), 4.5 + 2.3 * r * np.sin(a)
    j, i = np.mgrid[0:height, 0:width]
    px, py = (i + 0.5) * resolution, (height - 1 - j + 0.5) * resolution
    # Distance from each cell centre to the centre curve (its points are 4 cm apart at most).
    d = np.full(px.shape, np.inf)
    for x, y in zip(cx, cy):
        d = np.minimum(d, np.hypot(px - x, py - y))
    grey = np.full(px.shape, 205, dtype=np.uint8)  # unknown
    grey[d < 1.1 + 2 * resolution] = 0  # walls
    grey[d < 1.1] = 254  # free
    cone = np.hypot(px - cx[300] + 0.55, py - cy[300])
    grey[cone < 0.1] = 0
    lines = ["P5", f"{width} {height}", "255"]
    (OUT / "lab.pgm").write_bytes(("\n".join(lines) + "\n").encode() + grey.tobytes())
    origin = (-round(float(cx[0]), 2), -round(float(cy[0]), 2), 0.0)
    (OUT / "lab.yaml").write_text(
        "# korvo lab: a 12 x 9 m lab track as SLAM maps it (tools/make_tracks.py)\n"
        "image: lab.pgm\n"
        f"resolution: {resolution}\n"
        f"origin: [{origin[0]}, {origin[1]}, {origin[2]}]\n"
        "negate: 0\n"
        "occupied_thresh: 0.65\n"
        "free_thresh: 0.196\n"
    )


if __name__ == "__main__":
    OUT.mkdir(parents=True, exist_ok=True)
    oval()
    technical()
    hairpins()
    lab()
