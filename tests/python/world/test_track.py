"""Tracks: projection, containment and range scans against closed-form
geometry, shipped tracks, and bad track files."""

import math
import re
import signal

import numpy as np
import pytest

import korvo


def circle(n=120, r=10.0, w_right=1.0, w_left=1.0):
    a = 2 * np.pi * np.arange(n) / n
    return korvo.Track.from_points(r * np.cos(a), r * np.sin(a), np.full(n, w_right),
                                   np.full(n, w_left), "circle")


def oval(a=5.0, b=3.0, step=0.25, w_right=0.6, w_left=1.0):
    """Straights along y = -b (heading +x) and y = +b joined by half circles, from (-a, -b)."""
    n_s = round(2 * a / step)
    t = np.pi * np.arange(64) / 64
    x = np.concatenate([-a + step * np.arange(n_s), a + b * np.cos(t - np.pi / 2),
                        a - step * np.arange(n_s), -a + b * np.cos(t + np.pi / 2)])
    y = np.concatenate([np.full(n_s, -b), b * np.sin(t - np.pi / 2), np.full(n_s, b),
                        b * np.sin(t + np.pi / 2)])
    return korvo.Track.from_points(x, y, np.full(x.size, w_right), np.full(x.size, w_left), "oval")


def test_circle_projection_and_containment_match_the_polygon():
    n, R = 120, 10.0
    t = circle(n, R, 0.6, 1.0)
    chord = 2 * R * math.sin(math.pi / n)
    apothem = R * math.cos(math.pi / n)
    assert t.length == pytest.approx(n * chord, abs=1e-9)
    for k in (0, 31, 119):
        a = 2 * math.pi * (k + 0.5) / n
        for r in (apothem - 0.9, apothem, apothem + 0.5):
            s, d = t.project(r * math.cos(a), r * math.sin(a))
            assert s == pytest.approx((k + 0.5) * chord, abs=1e-9)
            assert d == pytest.approx(apothem - r, abs=1e-9)  # inside is left
        c = math.cos(math.pi / n)
        assert t.contains((R - 1.0) * c * math.cos(a) * (1 + 1e-9),
                          (R - 1.0) * c * math.sin(a) * (1 + 1e-9))
        assert not t.contains((R - 1.0) * c * math.cos(a) * (1 - 1e-6),
                              (R - 1.0) * c * math.sin(a) * (1 - 1e-6))
        assert not t.contains((R + 0.6) * c * math.cos(a) * (1 + 1e-6),
                              (R + 0.6) * c * math.sin(a) * (1 + 1e-6))


def test_lidar_across_a_straight_and_from_the_circle_centre():
    t = oval()
    for d in (0.0, 0.3, -0.4):
        ranges = t.lidar(-1.0, -3.0 + d, 0.0, beams=3, fov=math.pi, max_range=20.0)
        assert isinstance(ranges, np.ndarray) and ranges.shape == (3,)
        # beam 0 looks right, the last left
        assert ranges[0] == pytest.approx(0.6 + d, abs=1e-12)
        assert ranges[2] == pytest.approx(1.0 - d, abs=1e-12)
    c = circle(180, 10.0, 1.0, 1.5)
    ranges = c.lidar(0.0, 0.0, 0.3, 1080, 2 * math.pi, 30.0)
    assert np.all(ranges <= 8.5 + 1e-12)
    assert np.all(ranges >= 8.5 * math.cos(math.pi / 180) - 1e-12)
    assert np.all(c.lidar(0.0, 0.0, 0.0, 16, math.pi, 5.0) == 5.0)


@pytest.mark.parametrize(
    "args, message",
    [
        ((0.0, 0.0, 0.0, 0, 1.0, 1.0), "korvo_world: beams must be at least 1"),
        ((0.0, 0.0, 0.0, 8, 0.0, 1.0), r"korvo_world: fov must be in \(0, 2 pi\] \[rad\]"),
        ((0.0, 0.0, 0.0, 8, 1.0, -1.0),
         r"korvo_world: max_range must be positive and finite \[m\]"),
        ((math.nan, 0.0, 0.0, 8, 1.0, 1.0), "korvo_world: x, y and yaw must be finite"),
    ],
)
def test_lidar_argument_errors(args, message):
    with pytest.raises(ValueError, match=message):
        circle().lidar(*args)


def test_project_rejects_non_finite_points():
    with pytest.raises(ValueError, match=r"korvo_world: x and y must be finite \[m\]"):
        circle().project(math.inf, 0.0)


def test_shipped_tracks_load_by_name():
    assert korvo.tracks() == ["hairpins", "lab", "oval", "technical"]
    for name in korvo.tracks():
        t = korvo.Track.load(name)
        assert t.name == name
        assert 15.0 < t.length < 400.0
        x, y, _, _ = t.points[0]
        s, d = t.project(x, y)
        assert min(s, t.length - s) < 1e-9 and abs(d) < 1e-9
        assert t.contains(x, y)
    with pytest.raises(FileNotFoundError, match="no track file or shipped track named 'nowhere'"):
        korvo.Track.load("nowhere")


@pytest.mark.parametrize(
    "text, line, reason",
    [
        ("0,0,1,1\n5,0,1,1\n", 2, "too few points: a closed centre line needs at least 3, got 2"),
        ("# x_m,y_m,w_tr_right_m,w_tr_left_m\n0,0,1,1\n10,abc,1,1\n10,10,1,1\n", 3,
         "y_m is not a number: 'abc'"),
        ("0,0,1,1\n10,0,1,0\n10,10,1,1\n", 2, "w_tr_left_m must be positive and at most 1e6 m"),
        ("0,0,1,1\n10,0,-2,1\n10,10,1,1\n", 2, "w_tr_right_m must be positive and at most 1e6 m"),
        ("0,0,0.1,0.1\n10,0,0.1,0.1\n0,10,0.1,0.1\n10,10,0.1,0.1\n", 4,
         "the centre line crosses itself"),
        ("0,0,1,1\n10,0,1,1\n", 2, "too few points"),
    ],
)
def test_bad_track_files_name_the_file_and_line(tmp_path, text, line, reason):
    path = tmp_path / "bad.csv"
    path.write_text(text)
    with pytest.raises(ValueError) as err:
        korvo.Track.load(path)
    assert str(err.value).startswith(f"korvo_world: {path}:{line}: ")
    assert reason in str(err.value)


def test_from_points_checks_its_arrays():
    with pytest.raises(ValueError, match="must be one-dimensional and of equal length"):
        korvo.Track.from_points([0, 1, 2], [0, 1], [1, 1, 1], [1, 1, 1])
    with pytest.raises(ValueError, match=r"korvo_world: points:2: repeats the previous point"):
        korvo.Track.from_points([0, 0, 5], [0, 0, 5], [1, 1, 1], [1, 1, 1])


@pytest.mark.parametrize("data, needle", [
    ("x_m,y_m,w_tr_right_m,w_tr_left_m\n0,0,1,1\n10,0,1,1\n10,10,1,1\n".encode("utf-16"),
     ":1: the file is UTF-16"),
    ("# Kurs für die Halle\n0,0,1,1\n10,0,1,1\n10,10,1,1\n".encode("latin-1"), None),
    ("0,0,1,1\n10,0,1,1\n10,10,1,1°\n".encode("latin-1"),
     ":3: not UTF-8 (byte 0xb0 at column 10; is the file Latin-1?"),
    (b"0,0,1,1\n10,\x000,1,1\n10,10,1,1\n", ":2: the line holds a NUL byte"),
    (b"\xef\xbb\xbf0,0,1,1\r10,0,+1,1\r10,10,1,1\r", None),
    ("x_m; y_m; w_tr_right_m; w_tr_left_m\n0;0;1,0;1\n10;0;1;1\n10;10;1;1\n".encode(), None),
])
def test_track_files_as_they_turn_up(tmp_path, data, needle):
    path = tmp_path / "t.csv"
    path.write_bytes(data)
    if needle is None:
        track = korvo.Track.load(path)
        assert track.points[:, :2].tolist() == [[0, 0], [10, 0], [10, 10]]
    else:
        with pytest.raises(ValueError) as err:
            korvo.Track.load(path)
        assert str(err.value).startswith(f"korvo_world: {path}:")
        assert needle in str(err.value)


def test_hairpins_have_their_inner_edges_trimmed_and_say_so():
    track = korvo.Track.load("hairpins")
    assert len(track.notes) == 1
    assert track.notes[0].startswith("edges trimmed where a bend is tighter")
    walls = track.boundaries
    assert [w.shape[1] for w in walls] == [2, 2]
    # The left wall lost the points of its cut loops; the edge arrays keep
    # one point a row, those points moved to the corners.
    assert len(walls[0]) < len(track.points) == len(track.left_edge)
    assert len(np.unique(track.left_edge, axis=0)) == len(walls[0])


def test_smoothing_is_asked_for_and_reported(tmp_path):
    path = tmp_path / "noisy.csv"
    rng = np.random.default_rng(2)
    a = 2 * np.pi * np.arange(300) / 300
    r = 8.0 + rng.normal(0, 0.03, a.size)
    rows = zip((r * np.cos(a)).tolist(), (r * np.sin(a)).tolist())
    path.write_text("".join(f"{x!r},{y!r},1,1\n" for x, y in rows))
    plain = korvo.Track.load(path)
    smooth = korvo.Track.load(path, smooth=0.5)
    # The noise turns the edges back and forth, with many corners to trim;
    # smoothing takes it out.
    assert len(plain.notes) == 1 and plain.notes[0].startswith("edges trimmed")
    assert smooth.notes[0].startswith("centre line smoothed over 0.5 m") and len(smooth.notes) == 1
    moved = np.hypot(*(smooth.points[:, :2] - plain.points[:, :2]).T)
    assert 0.0 < moved.max() <= 0.5
    assert smooth.digest != plain.digest
    with pytest.raises(ValueError, match="smooth must be at least 0 and below a quarter"):
        korvo.Track.load(path, smooth=20.0)


def test_a_degenerate_fan_reads_one_range():
    ranges = korvo.Track.load("oval").lidar(0.0, -3.0, 0.0, 5, 1e-22, 10.0)
    assert ranges == pytest.approx(np.full(5, ranges[0]), abs=1e-9) and ranges[0] < 10.0


def test_ctrl_c_stops_building_a_long_track():
    n = 2_000_000
    a = 2 * np.pi * np.arange(n) / n
    x, y, w = 3000.0 * np.cos(a), 3000.0 * np.sin(a), np.full(n, 1.1)

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    old = signal.signal(signal.SIGALRM, interrupt)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        with pytest.raises(KeyboardInterrupt):
            korvo.Track.from_points(x, y, w, w)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)


def test_a_figure_of_eight_names_its_crossing(tmp_path):
    # Two lobes of 20 m crossing at the origin, as over a bridge: a circuit
    # in 3-D, refused in 2-D with the rows that cross named.
    t = np.linspace(0, 2 * np.pi, 600, endpoint=False)
    x = 20 * np.cos(t) / (1 + np.sin(t) ** 2)
    y = 20 * np.sin(t) * np.cos(t) / (1 + np.sin(t) ** 2)
    path = tmp_path / "eight.csv"
    rows = "".join(f"{a!r},{b!r},1.1,1.1\n" for a, b in zip(x.tolist(), y.tolist()))
    path.write_text("x_m,y_m,w_tr_right_m,w_tr_left_m\n" + rows)
    with pytest.raises(ValueError) as err:
        korvo.Track.load(path)
    crossing = (r":(\d+): the centre line crosses itself "
                r"\(segment from line (\d+) meets the one from line (\d+)\)")
    found = re.search(crossing, str(err.value))
    assert found and found.group(1) == found.group(3)
    for line in (int(found.group(2)), int(found.group(3))):
        row = line - 2  # after the header, lines count from 1
        assert math.hypot(x[row], y[row]) < 0.5
