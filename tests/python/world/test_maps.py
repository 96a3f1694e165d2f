"""Occupancy maps as tracks: a ring drawn into an image against its closed
form, the map_server file's keys (negate, a rotated origin, PGM, PNG), the
centre line given or found, and bad inputs named by their file."""

import math
import sys

import numpy as np
import pytest

import korvo
from korvo import maps

RES = 0.05
CENTRE = (10.0, 10.0)
R_IN, R_OUT = 4.0, 7.0


def ring_grey(n=400, cone=None):
    """Grey values of a ring of free cells (254) between R_IN and R_OUT about
    CENTRE, walls (0) round it and unknown (205) beyond, rows from the top."""
    j, i = np.mgrid[0:n, 0:n]
    x, y = (i + 0.5) * RES, (n - 1 - j + 0.5) * RES
    r = np.hypot(x - CENTRE[0], y - CENTRE[1])
    grey = np.full((n, n), 205, dtype=np.uint8)
    grey[r < R_OUT + 0.3] = 0
    grey[(r > R_IN) & (r < R_OUT)] = 254
    if cone is not None:
        grey[np.hypot(x - cone[0], y - cone[1]) < 0.15] = 0
    return grey


def write_map(directory, grey, name="ring", suffix=".pgm", origin=(0.0, 0.0, 0.0), **keys):
    image = directory / f"{name}{suffix}"
    if suffix == ".pgm":
        maps.write_pgm(image, grey)
    else:
        from PIL import Image

        Image.fromarray(grey).save(image)
    lines = [
        f"image: {image.name}",
        f"resolution: {RES}",
        f"origin: [{origin[0]}, {origin[1]}, {origin[2]}]",
    ]
    lines += [f"{k}: {v}" for k, v in keys.items()]
    path = directory / f"{name}.yaml"
    path.write_text("\n".join(lines) + "\n")
    return path


def to_world(x, y, origin):
    c, s = math.cos(origin[2]), math.sin(origin[2])
    return origin[0] + c * x - s * y, origin[1] + s * x + c * y


def ring_hit(px, py, angle):
    """Distance from (px, py) along `angle` to the first circle of the ring,
    and the cosine between the beam and the circle's normal there."""
    dx, dy = math.cos(angle), math.sin(angle)
    ox, oy = px - CENTRE[0], py - CENTRE[1]
    b = ox * dx + oy * dy
    hits = []
    for r in (R_IN, R_OUT):
        disc = b * b - (ox * ox + oy * oy - r * r)
        if disc >= 0:
            hits += [
                (t, math.sqrt(disc) / r)
                for t in (-b - math.sqrt(disc), -b + math.sqrt(disc))
                if t > 0
            ]
    return min(hits)


@pytest.mark.parametrize("origin", [(0.0, 0.0, 0.0), (3.0, -2.0, 0.6)])
def test_a_ring_in_an_image_gives_its_known_answers(tmp_path, origin):
    track = korvo.Track.load(
        write_map(tmp_path, ring_grey(), origin=origin), start=to_world(10.0, 4.5, origin)
    )
    assert track.name == "ring"
    assert track.length == pytest.approx(2 * math.pi * (R_IN + R_OUT) / 2, rel=0.01)
    # The scan, from points about the ring, meets the circles within a cell
    # (along a beam that strikes a circle at an angle, within a cell over
    # the cosine of that angle; beams that graze a circle are left out).
    for px, py, yaw in [(10.0, 4.5, 0.0), (14.8, 10.3, 1.9), (6.0, 13.0, -2.5), (10.0, 16.9, 3.0)]:
        wx, wy = to_world(px, py, origin)
        ranges = track.lidar(wx, wy, yaw + origin[2], 90, 2 * math.pi, 30.0)
        angles = yaw + np.linspace(-math.pi, math.pi, 90)
        for got, angle in zip(ranges, angles):
            hx, hy = px + got * math.cos(angle), py + got * math.sin(angle)
            radius = math.hypot(hx - CENTRE[0], hy - CENTRE[1])
            assert min(abs(radius - R_IN), abs(radius - R_OUT)) < RES
            truth, cosine = ring_hit(px, py, angle)
            # Distance from the ring's centre to the beam's line.
            miss = abs((px - CENTRE[0]) * math.sin(angle) - (py - CENTRE[1]) * math.cos(angle))
            if cosine > 0.3 and abs(miss - R_IN) > 2 * RES:
                assert got == pytest.approx(truth, abs=RES / cosine)
    # On the surface between the circles, off it a cell and more beyond them.
    for a in np.linspace(0, 2 * math.pi, 13):
        for r, inside in [
            (R_IN + 2 * RES, True),
            (5.5, True),
            (R_OUT - 2 * RES, True),
            (R_IN - 2 * RES, False),
            (R_OUT + 2 * RES, False),
        ]:
            x, y = to_world(CENTRE[0] + r * math.cos(a), CENTRE[1] + r * math.sin(a), origin)
            assert track.contains(x, y) == inside, (a, r)
    # The centre line runs midway, counter-clockwise from the bottom of the ring.
    for a in np.linspace(-math.pi / 2, 3 * math.pi / 2, 9)[:-1]:
        x, y = to_world(CENTRE[0] + 6.0 * math.cos(a), CENTRE[1] + 6.0 * math.sin(a), origin)
        s, d = track.project(x, y)
        assert d == pytest.approx(-0.5, abs=RES)
        assert s / track.length == pytest.approx((a + math.pi / 2) / (2 * math.pi), abs=0.01)
    assert track.points[:, 2:] == pytest.approx(
        1.5, abs=2 * RES
    )  # widths: the distance to the walls
    assert len(track.boundaries) == 2
    assert "centre line taken from the map" in track.notes[1]


def test_png_negate_and_colour_give_the_same_world_as_pgm(tmp_path):
    grey = ring_grey()
    digests = set()
    for suffix, image, keys in [
        (".pgm", grey, {}),
        (".png", grey, {}),
        (".png", 255 - grey, {"negate": 1}),
        (".png", np.dstack([grey] * 3), {"mode": "trinary"}),
        (".pgm", 255 - grey, {"negate": 1, "free_thresh": 0.196}),
    ]:
        path = write_map(
            tmp_path, image, name=f"m{len(digests)}{suffix[1:]}", suffix=suffix, **keys
        )
        digests.add(korvo.Track.load(path, start=(10.0, 4.5)).digest)
    assert len(digests) == 1


def test_unknown_and_occupied_cells_are_walls(tmp_path):
    # A cone standing in the corridor is a wall, and the free thresholds decide.
    grey = ring_grey(cone=(10.0, 15.5))
    track = korvo.Track.load(write_map(tmp_path, grey), start=(10.0, 4.5))
    assert not track.contains(10.0, 15.5) and track.contains(10.0, 15.8)
    assert len(track.boundaries) == 3
    # A threshold above the grey of unknown cells makes them free: the ring
    # then opens into the unknown beyond it.
    opened = korvo.Track.load(
        write_map(tmp_path, ring_grey(), name="open", free_thresh=0.3), start=(10.0, 4.5)
    )
    assert opened.contains(10.0, 19.9) and not track.contains(10.0, 19.9)


def test_a_centre_line_given_with_the_map(tmp_path):
    path = write_map(tmp_path, ring_grey())
    a = np.linspace(0, 2 * math.pi, 200, endpoint=False)
    rows = np.column_stack(
        [10 + 5.5 * np.cos(a), 10 + 5.5 * np.sin(a), np.full(200, 0.2), np.full(200, 0.2)]
    )
    csv = tmp_path / "line.csv"
    csv.write_text(
        "x_m,y_m,w_tr_right_m,w_tr_left_m\n"
        + "".join(f"{float(r[0])!r},{float(r[1])!r},0.2,0.2\n" for r in rows)
    )
    for centerline in (csv, str(csv), rows):
        track = korvo.Track.load(path, centerline=centerline)
        assert track.points == pytest.approx(rows)
        # The walls decide, not the widths.
        assert track.contains(10.0, 10.0 - 6.9) and not track.contains(10.0, 10.0 - 7.1)
    # The digest covers the grid: the same centre line on another map differs.
    other = write_map(tmp_path, ring_grey(cone=(10.0, 16.5)), name="cone")
    assert (
        korvo.Track.load(other, centerline=rows).digest
        != korvo.Track.load(path, centerline=rows).digest
    )


def test_the_start_picks_the_start_line_and_direction(tmp_path):
    path = write_map(tmp_path, ring_grey())
    top = korvo.Track.load(path, start=(10.0, 15.5))
    assert top.points[0, :2] == pytest.approx([10.0, 15.5], abs=RES)
    assert abs(top.heading_at(0.0)) == pytest.approx(math.pi, abs=0.1)  # counter-clockwise
    cw = korvo.Track.load(path, start=(10.0, 15.5, 0.2))
    assert cw.heading_at(0.0) == pytest.approx(0.0, abs=0.1)
    assert "clockwise" in cw.notes[-1] and "counter-clockwise" not in cw.notes[-1]
    # The default: nearest the world origin.
    first = korvo.Track.load(path).points[0, :2]
    assert np.hypot(*first) == pytest.approx(math.hypot(*CENTRE) - 5.5, abs=2 * RES)


@pytest.mark.parametrize(
    "yaml_text, files, error, message",
    [
        (
            "image: ring.pgm\norigin: [0, 0, 0]\n",
            {"ring.pgm": "ring"},
            ValueError,
            r"ring.yaml: no 'resolution' \(the edge of a cell in metres\)",
        ),
        (
            "image: gone.png\nresolution: 0.05\norigin: [0, 0, 0]\n",
            {},
            FileNotFoundError,
            r"ring.yaml: its image '.*gone.png' is not there",
        ),
        (
            "image: ring.png\nresolution: 0.05\norigin: [0, 0, 0]\n",
            {"ring.png": b"not an image"},
            ValueError,
            r"ring.yaml: image .*ring.png: not an image that can be read",
        ),
        (
            "image: ring.pgm\nresolution: 0.05\norigin: [0, 0, 0]\n",
            {"ring.pgm": b"P5\n10 10\n255\n" + bytes(50)},
            ValueError,
            r"ring.yaml: image .*ring.pgm: the PGM data holds 50 bytes, 10 x 10 cells need 100",
        ),
        (
            "- image\n- resolution\n",
            {},
            ValueError,
            r"ring.yaml: a map file holds keys .*, got list",
        ),
        ("image: [\n", {}, ValueError, r"ring.yaml: not valid YAML"),
        (
            "image: ring.pgm\nresolution: -1\norigin: [0, 0, 0]\n",
            {},
            ValueError,
            r"ring.yaml: resolution must be a positive number of metres, got -1",
        ),
        (
            "image: ring.pgm\nresolution: 0.05\norigin: [0, 0]\n",
            {},
            ValueError,
            r"ring.yaml: origin must be \[x, y, yaw\]",
        ),
        (
            "image: ring.pgm\nresolution: 0.05\norigin: [0, 0, 0]\nnegate: 2\n",
            {},
            ValueError,
            r"ring.yaml: negate must be 0 or 1, got 2",
        ),
        (
            "image: ring.pgm\nresolution: 0.05\norigin: [0, 0, 0]\nfree_thresh: 0.9\n",
            {},
            ValueError,
            r"ring.yaml: free_thresh must not exceed occupied_thresh",
        ),
        (
            "image: ring.pgm\nresolution: 0.05\norigin: [0, 0, 0]\nmode: raw\n",
            {},
            ValueError,
            r"ring.yaml: mode 'raw' is not read \(trinary and scale are\)",
        ),
        (
            "image: disk.pgm\nresolution: 0.05\norigin: [0, 0, 0]\n",
            {"disk.pgm": "disk"},
            ValueError,
            r"korvo_world: .*ring.yaml: the map holds no loop: no wall lies inside the free space",
        ),
    ],
)
def test_bad_maps_name_the_file(tmp_path, yaml_text, files, error, message):
    for name, content in files.items():
        if content == "ring":
            maps.write_pgm(tmp_path / name, ring_grey())
        elif content == "disk":
            grey = ring_grey()
            grey[grey == 205] = 0
            grey[80:320, 80:320] = 254
            maps.write_pgm(tmp_path / name, grey)
        else:
            (tmp_path / name).write_bytes(content)
    path = tmp_path / "ring.yaml"
    path.write_text(yaml_text)
    with pytest.raises(error, match=message):
        korvo.Track.load(path)


def test_options_that_do_not_apply_are_refused(tmp_path):
    path = write_map(tmp_path, ring_grey())
    with pytest.raises(ValueError, match="start applies to a centre line taken from the map"):
        korvo.Track.load(
            path, centerline=np.array([[5, 3, 1, 1], [7, 5, 1, 1], [5, 7, 1, 1.0]]), start=(0, 0)
        )
    with pytest.raises(ValueError, match="smooth applies to a centre line given with the map"):
        korvo.Track.load(path, smooth=0.2)
    with pytest.raises(ValueError, match=r"centerline and start apply to a map \(a .yaml file\)"):
        korvo.Track.load("oval", start=(0, 0))


def test_missing_libraries_are_named(tmp_path, monkeypatch):
    path = write_map(tmp_path, ring_grey(), suffix=".png")
    monkeypatch.setitem(sys.modules, "PIL", None)
    with pytest.raises(ImportError, match=r"needs Pillow: pip install 'korvo\[maps\]'"):
        korvo.Track.load(path)
    monkeypatch.setitem(sys.modules, "yaml", None)
    with pytest.raises(ImportError, match=r"needs PyYAML: pip install 'korvo\[maps\]'"):
        korvo.Track.load(path)


def test_pgm_round_trips_and_reads_ascii(tmp_path):
    values = np.arange(12, dtype=np.uint16).reshape(3, 4) * 5000
    maps.write_pgm(tmp_path / "wide.pgm", values, maxval=65535)
    got, maxval = maps.read_pgm(tmp_path / "wide.pgm")
    assert maxval == 65535 and np.array_equal(got, values)
    (tmp_path / "ascii.pgm").write_bytes(b"P2\n# a comment\n3 2\n9\n0 1 2\n3 4 9\n")
    got, maxval = maps.read_pgm(tmp_path / "ascii.pgm")
    assert maxval == 9 and got.tolist() == [[0, 1, 2], [3, 4, 9]]


def test_map_files_store_a_map_track_exactly(tmp_path):
    for track in (korvo.Track.load("lab"),
                  korvo.Track.load(write_map(tmp_path, ring_grey(), origin=(3.0, -2.0, 0.6)))):
        stored = tmp_path / track.name
        stored.mkdir()
        for name, data in maps.map_files(track).items():
            (stored / name).write_bytes(data)
        again = korvo.Track.load(stored / "track.yaml", track.name, centerline=stored / "track.csv")
        assert again.digest == track.digest
        assert maps.map_files(again) == maps.map_files(track)
    with pytest.raises(ValueError, match="track 'oval' is not a map"):
        maps.map_files(korvo.Track.load("oval"))
