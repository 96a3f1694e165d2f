"""Two example drivers race on the technical circuit, and a figure of their paths.

The pure-pursuit follower of the centre line and the gap follower on the range
scan race two laps on the shipped "technical" track at L2; the figure shows the
track and each car's path coloured by its speed, and the race is then verified
as an appeal would: replayed from its inputs without the policies.

    python3 examples/race_on_track.py [--out race_on_track.png] [--laps 2]
"""

import argparse

import matplotlib

matplotlib.use("Agg")  # files only, never a window
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from matplotlib.collections import LineCollection  # noqa: E402

import korvo  # noqa: E402
from korvo.drivers import gap_follower, pure_pursuit  # noqa: E402
from korvo.race import STATE_FIELDS, results_table  # noqa: E402

X, Y, VX = (STATE_FIELDS.index(f) for f in ("pos.x", "pos.y", "vel_body.x"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default="race_on_track.png")
    parser.add_argument("--laps", type=int, default=2)
    args = parser.parse_args()

    track = korvo.Track.load("technical")
    cfg = korvo.RaceConfig()
    cfg.laps = args.laps
    cfg.time_limit = 40.0 * args.laps
    cfg.grid_spacing = 2.0  # room for the faster car ahead to pull away
    race = korvo.Race(track, cfg)
    race.add_car("pure pursuit", korvo.Tier.L2_DoubleTrack, policy=pure_pursuit.make_policy(track))
    race.add_car("gap follower", korvo.Tier.L2_DoubleTrack, policy=gap_follower.make_policy(track))

    # Drive in slices of 20 ms, keeping each car's position and speed.
    paths = [[] for _ in range(race.car_count)]
    while not race.over:
        race.drive(control_period=10, max_steps=20)
        states = race.states()
        for i in range(race.car_count):
            if race.car(i)["status"] == "racing":
                paths[i].append(states[i, [X, Y, VX]])
    results = race.results()
    print(results_table(results), end="")

    hashes = [race.agent_trajectory_hash(i) for i in range(race.car_count)]
    race.replay(race.input_log())
    same = hashes == [race.agent_trajectory_hash(i) for i in range(race.car_count)]
    print("replayed without the policies:", "same trajectory hashes" if same else "DIFFERENT")

    fig, axes = plt.subplots(1, 2, figsize=(13, 5.6), sharex=True, sharey=True)
    speeds = np.concatenate([np.asarray(p)[:, 2] for p in paths if p])
    norm = plt.Normalize(0.0, speeds.max())
    for ax, path, car in zip(axes, paths, (race.car(0), race.car(1))):
        for edge in (track.left_edge, track.right_edge):
            ax.fill(edge[:, 0], edge[:, 1], fill=False, color="0.3", linewidth=1.0)
        ax.plot(track.points[:, 0], track.points[:, 1], color="0.75", linewidth=0.6, linestyle="--")
        p = np.asarray(path)
        segments = np.stack([p[:-1, :2], p[1:, :2]], axis=1)
        lines = LineCollection(segments, cmap="viridis", norm=norm, linewidth=2.2)
        lines.set_array(p[1:, 2])
        ax.add_collection(lines)
        x0, y0 = track.point_at(0.0, -track.points[0, 2])
        x1, y1 = track.point_at(0.0, track.points[0, 3])
        ax.plot([x0, x1], [y0, y1], color="tab:red", linewidth=2.5)
        best = min(car["lap_times"]) if car["lap_times"] else None
        title = f"{car['name']}: {car['laps']} laps" + (f", best {best:.2f} s" if best else "")
        if car["contact"]:
            title += f", out ({car['contact']['kind']})"
        ax.set_title(title)
        ax.set_aspect("equal")
        ax.set_xlabel("x [m]")
    axes[0].set_ylabel("y [m]")
    fig.colorbar(lines, ax=axes, label="speed [m/s]", shrink=0.85)
    fig.suptitle(f"Track '{track.name}' ({track.length:.1f} m), start line in red, L2 cars")
    fig.savefig(args.out, dpi=90, bbox_inches="tight")
    print(f"figure written to {args.out}")
    return 0 if same else 1


if __name__ == "__main__":
    raise SystemExit(main())
