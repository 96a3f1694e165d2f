"""Two kinds of world: a map and a circuit whose hairpins are tighter than its width.

The shipped "lab" track is an occupancy map (a ROS map_server YAML file and its
PGM image, as SLAM makes one); its walls are the contours of the map's walls
and its centre line is taken from the free space. The shipped "hairpins"
circuit is a hand-digitised centre line, 2.2 m wide, whose hairpins are
tighter than its half-width: korvo trims the inner edge where it folds back.
The example drivers (pure pursuit of the centre line, the gap follower on
the range scan) race a lap of each at L1; the figure shows the walls, the
centre line and each car's path, with a close-up of a trimmed hairpin.

    python3 examples/track_worlds.py [--out track_worlds.png] [--laps 1] [--time 150]
"""

import argparse

import matplotlib

matplotlib.use("Agg")  # files only, never a window
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import korvo  # noqa: E402
from korvo.drivers import gap_follower, pure_pursuit  # noqa: E402

COLOURS = {"pure pursuit": "tab:blue", "gap follower": "tab:orange"}


def race(track, laps, time_limit):
    """A race of the two drivers at L1; each car's path and its record."""
    cfg = korvo.RaceConfig()
    cfg.laps = laps
    cfg.time_limit = time_limit
    cfg.grid_spacing = 1.5
    r = korvo.Race(track, cfg)
    r.add_car("pure pursuit", korvo.Tier.L1_Bicycle, policy=pure_pursuit.make_policy(track))
    r.add_car("gap follower", korvo.Tier.L1_Bicycle, policy=gap_follower.make_policy(track))
    paths = [[] for _ in range(r.car_count)]
    while not r.over:
        r.drive(control_period=10, max_steps=20)
        for i in range(r.car_count):
            if r.car(i)["status"] == "racing":
                st = r.state(i)
                paths[i].append((st.pos.x, st.pos.y))
    return [np.asarray(p) for p in paths], [r.car(i) for i in range(r.car_count)]


def draw(ax, track, paths, cars, title, wall_width=1.0):
    for wall in track.boundaries:
        closed = np.vstack([wall, wall[:1]])
        ax.plot(closed[:, 0], closed[:, 1], color="0.2", linewidth=wall_width)
    centre = np.vstack([track.points[:, :2], track.points[:1, :2]])
    ax.plot(centre[:, 0], centre[:, 1], color="0.6", linewidth=0.7, linestyle="--")
    for path, car in zip(paths, cars):
        if len(path):
            ax.plot(
                path[:, 0], path[:, 1], color=COLOURS[car["name"]], linewidth=1.4, label=car["name"]
            )
    x, y, _, _ = track.points[0]
    ax.plot([x], [y], marker="o", color="tab:red", markersize=5)
    ax.set_title(title, fontsize=10)
    ax.set_aspect("equal")


def describe(car):
    done = f"{car['laps']} lap" + ("" if car["laps"] == 1 else "s")
    if car["lap_times"]:
        done += f", best {min(car['lap_times']):.2f} s"
    if car["contact"]:
        done += f", out ({car['contact']['kind']})"
    return f"{car['name']}: {done}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default="track_worlds.png")
    parser.add_argument("--laps", type=int, default=1)
    parser.add_argument(
        "--time", type=float, default=None, help="time limit of each race [s] (150 a lap)"
    )
    args = parser.parse_args()
    time_limit = args.time if args.time is not None else 150.0 * args.laps

    lab = korvo.Track.load("lab")
    hairpins = korvo.Track.load("hairpins")
    for track in (lab, hairpins):
        for note in track.notes:
            print(f"{track.name}: {note}")
    lab_paths, lab_cars = race(lab, args.laps, time_limit)
    pin_paths, pin_cars = race(hairpins, args.laps, time_limit)
    for name, cars in (("lab", lab_cars), ("hairpins", pin_cars)):
        for car in cars:
            print(f"{name}: {describe(car)}")

    fig = plt.figure(figsize=(13, 8.5))
    grid = fig.add_gridspec(2, 2, height_ratios=[1.15, 1.0])
    ax_map = fig.add_subplot(grid[0, 0])
    grey = lab.map["free"]
    res = lab.map["resolution"]
    ox, oy, _ = lab.map["origin"]
    h, w = grey.shape
    ax_map.imshow(
        grey,
        cmap="Greys_r",
        vmin=-1,
        vmax=2,
        extent=(ox, ox + w * res, oy, oy + h * res),
        interpolation="nearest",
    )
    draw(
        ax_map,
        lab,
        lab_paths,
        lab_cars,
        "lab: an occupancy map, centre line from its free space\n"
        + "; ".join(describe(c) for c in lab_cars),
    )
    ax_map.legend(loc="lower left", fontsize=8)

    # The close-up: the first trimmed corner, where edge points of several
    # rows were moved to one point.
    left = hairpins.left_edge
    moved = np.flatnonzero(np.all(left == np.roll(left, -1, axis=0), axis=1))
    cx, cy = left[moved[0]] if moved.size else hairpins.points[0, :2]
    ax_zoom = fig.add_subplot(grid[0, 1])
    draw(
        ax_zoom,
        hairpins,
        pin_paths,
        pin_cars,
        "hairpins, the circled apex: its inner edge (red, a point a\n"
        "row) folds back; the wall (black) is trimmed where the edge crosses itself",
        wall_width=2.0,
    )
    p = hairpins.points
    tangent = np.roll(p[:, :2], -1, axis=0) - p[:, :2]
    tangent /= np.hypot(*tangent.T)[:, None]
    bisector = tangent + np.roll(tangent, 1, axis=0)
    normal = np.column_stack([-bisector[:, 1], bisector[:, 0]]) / np.hypot(*bisector.T)[:, None]
    untrimmed = p[:, :2] + p[:, 3:4] * normal
    ax_zoom.plot(
        untrimmed[:, 0],
        untrimmed[:, 1],
        color="tab:red",
        linewidth=0.8,
        marker=".",
        markersize=4,
        zorder=0,
    )
    ax_zoom.set_xlim(cx - 0.4, cx + 0.4)
    ax_zoom.set_ylim(cy - 0.3, cy + 0.3)

    ax_pin = fig.add_subplot(grid[1, :])
    draw(
        ax_pin,
        hairpins,
        pin_paths,
        pin_cars,
        f"hairpins: {hairpins.length:.0f} m, 2.2 m wide, L1; "
        + "; ".join(describe(c) for c in pin_cars),
    )
    ax_pin.plot([cx], [cy], marker="o", markersize=12, fillstyle="none", color="tab:red")
    for ax in (ax_map, ax_zoom, ax_pin):
        ax.set_xlabel("x [m]")
        ax.set_ylabel("y [m]")
    fig.tight_layout()
    fig.savefig(args.out, dpi=80)
    print(f"figure written to {args.out}")
    return 0 if all(c["contact"] is None for c in lab_cars + pin_cars) else 1


if __name__ == "__main__":
    raise SystemExit(main())
