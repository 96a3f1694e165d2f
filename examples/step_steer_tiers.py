"""Step steer across tiers: the conformance manoeuvre at L0, L1 and L2, as one figure.

A car runs straight at 5 m/s; at t = 1 s the steering command steps to 0.1 rad and
stays there. The figure shows how each tier answers: yaw rate, lateral acceleration
and sideslip for all three, and for L2, the only tier with a drivetrain and load
transfer, the four wheel loads, the battery voltage and the drive torque.

    python3 examples/step_steer_tiers.py [--out step_steer_tiers.png] [--duration 5]
"""

import argparse
import math

import matplotlib

matplotlib.use("Agg")  # files only, never a window
import matplotlib.pyplot as plt  # noqa: E402

import _korvo as k  # noqa: E402

TIERS = [k.Tier.L0_Kinematic, k.Tier.L1_Bicycle, k.Tier.L2_DoubleTrack]
TIER_STYLE = {
    k.Tier.L0_Kinematic: dict(color="0.55", linestyle="--", label="L0 kinematic"),
    k.Tier.L1_Bicycle: dict(color="tab:blue", label="L1 bicycle"),
    k.Tier.L2_DoubleTrack: dict(color="tab:red", label="L2 double track"),
}
WHEELS = [("front left", "tab:purple", "-"), ("front right", "tab:green", "-"),
          ("rear left", "tab:purple", ":"), ("rear right", "tab:green", ":")]
STEP_TIME = k.StepSteerSpec().t_step


def record(tier, duration):
    """Time series of one tier's conformance run, sampled after every step."""
    spec = k.ConformanceSpec()
    spec.tier = tier
    sim = k.make_conformance_run(spec)
    series = {name: [] for name in ("t", "yaw_rate", "ay", "sideslip", "fz", "pack_v",
                                    "drive_torque")}
    steps = round(duration / spec.dt)
    for _ in range(steps):
        sim.advance()
        state = sim.state(0)
        diagnostics = sim.diagnostics(0)
        series["t"].append(sim.time)
        series["yaw_rate"].append(state.yaw_rate)
        series["ay"].append(diagnostics.ay)
        series["sideslip"].append(math.degrees(state.sideslip()))
        series["fz"].append(diagnostics.fz)
        series["pack_v"].append(state.pack_v)
        series["drive_torque"].append(diagnostics.drive_torque)
    return series


def plot(runs, path, window):
    fig, axes = plt.subplots(3, 2, figsize=(11, 9), sharex=True, layout="constrained")
    (yaw, loads), (lateral, voltage), (slip, torque) = axes

    for tier, series in runs.items():
        style = TIER_STYLE[tier]
        yaw.plot(series["t"], series["yaw_rate"], **style)
        lateral.plot(series["t"], series["ay"], **style)
        slip.plot(series["t"], series["sideslip"], **style)
    yaw.set(title="Yaw rate", ylabel="rad/s")
    lateral.set(title="Lateral acceleration", ylabel="m/s²")
    slip.set(title="Sideslip at the centre of gravity", ylabel="deg")
    yaw.legend(loc="lower right")

    l2 = runs[k.Tier.L2_DoubleTrack]
    for index, (name, color, linestyle) in enumerate(WHEELS):
        loads.plot(l2["t"], [fz[index] for fz in l2["fz"]], color=color, linestyle=linestyle,
                   label=name)
    loads.set(title="L2 wheel loads", ylabel="N")
    loads.legend(loc="center right", ncols=2)
    voltage.plot(l2["t"], l2["pack_v"], **TIER_STYLE[k.Tier.L2_DoubleTrack])
    voltage.set(title="L2 battery voltage under load", ylabel="V")
    voltage.ticklabel_format(axis="y", useOffset=False)
    torque.plot(l2["t"], l2["drive_torque"], **TIER_STYLE[k.Tier.L2_DoubleTrack])
    torque.set(title="L2 drive torque at the wheels", ylabel="N m")

    for ax in axes.flat:
        ax.axvline(STEP_TIME, color="0.3", linewidth=0.8, linestyle=":")
        ax.grid(alpha=0.3)
        ax.set_xlim(*window)
    for ax in axes[-1]:
        ax.set_xlabel("time [s]")
    fig.suptitle("Step steer at 5 m/s: 0.1 rad at t = 1 s, speed held at 5 m/s (dotted line: "
                 "the step)")
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default="step_steer_tiers.png", help="PNG file to write")
    parser.add_argument("--duration", type=float, default=k.ConformanceSpec().duration,
                        help="seconds to run each tier (default: the conformance duration)")
    args = parser.parse_args(argv)

    runs = {tier: record(tier, args.duration) for tier in TIERS}
    # From half a second before the step to two seconds after it.
    window = (STEP_TIME - 0.5, min(args.duration, STEP_TIME + 2.0))
    plot(runs, args.out, window)
    print(f"wrote {args.out}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
