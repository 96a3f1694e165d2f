"""The largest stable step size of the default car, by tier, scheme and speed.

For tiers L1 and L2, each with RK4 and semi-implicit Euler, and for each scenario
below, the script bisects over the step size dt (on a logarithmic scale, between
0.1 ms and 100 ms) for the largest step at which the run is stable, and prints a
table in milliseconds.

Scenarios, all with the default VehicleParams:
- "v m/s" for v in 0, 0.5, 2, 5 and 10, 2 s long: the car starts rolling straight at v with
  a small disturbance (lateral velocity 0.05 m/s, yaw rate 0.2 rad/s) and coasts
  (no acceleration command) with the steering commanded to 0.05 rad;
- "braking": from 5 m/s under an acceleration command of -3 m/s^2 with the same
  disturbance and steer command for 2.5 s, through the stop (L2 stops after about
  2.2 s; L1 about 1.7 s, and then holds at rest).

Stable, plainly: every state stays finite, and at every step the body velocities
vx, vy [m/s] and the yaw rate [rad/s] stay within 0.2 of a reference run of the
same scenario at dt = 0.1 ms with RK4 (linearly interpolated to the step's time).
A run that blows up, oscillates about the reference or settles somewhere else is
unstable at that step. Bisection assumes that every step below a stable one is
stable too; the table marks a scenario stable even at 100 ms with ">=", one
unstable even at 0.1 ms with "<".

    python3 tools/stability_chart.py [--iterations 12]
"""

import argparse
import math

import numpy as np

import korvo

DT_MIN = 1e-4
DT_MAX = 0.1
DT_REFERENCE = 1e-4
TOLERANCE = 0.2  # m/s for vx and vy, rad/s for the yaw rate
SPEEDS = (0.0, 0.5, 2.0, 5.0, 10.0)
STEER = 0.05  # rad
SCHEMES = (("RK4", korvo.Integrator.RK4), ("semi-implicit", korvo.Integrator.SemiImplicitEuler))
TIERS = (("L1", korvo.Tier.L1_Bicycle), ("L2", korvo.Tier.L2_DoubleTrack))


def scenarios():
    """(name, initial speed [m/s], acceleration command [m/s^2], duration [s])."""
    for v in SPEEDS:
        yield f"{v:g} m/s", v, 0.0, 2.0
    yield "braking", 5.0, -3.0, 2.5


def initial_state(v0):
    s = korvo.VehicleState()
    s.vel_body = korvo.Vec3(v0, 0.05, 0.0)
    s.rates = korvo.Vec3(0.0, 0.0, 0.2)
    radius = korvo.VehicleParams().wheel_radius
    s.omega_w = [v0 / radius] * 4
    return s


def simulate(tier, scheme, v0, accel, duration, dt):
    """Times and (vx, vy, r) of every step, or None once a state is not finite."""
    model = korvo.VehicleModel.create(tier, korvo.VehicleParams(), scheme)
    s = initial_state(v0)
    command = korvo.DriveInput(steer_cmd=STEER, accel_cmd=accel)
    steps = int(math.floor(duration / dt + 1e-9))
    out = np.empty((steps + 1, 3))
    out[0] = (s.vel_body.x, s.vel_body.y, s.rates.z)
    for k in range(1, steps + 1):
        model.step(s, command, dt)
        v = s.vel_body
        row = (v.x, v.y, s.rates.z)
        if not all(math.isfinite(x) for x in row):
            return None
        out[k] = row
    return np.arange(steps + 1) * dt, out


def is_stable(run, reference):
    if run is None:
        return False
    times, values = run
    ref_times, ref_values = reference
    for j in range(3):
        expected = np.interp(times, ref_times, ref_values[:, j])
        if np.max(np.abs(values[:, j] - expected)) > TOLERANCE:
            return False
    return True


def largest_stable_step(tier, scheme, v0, accel, duration, reference, iterations):
    """Largest stable dt [s] by bisection in log(dt); (dt, note) with note '', '>=' or '<'."""
    def stable(dt):
        return is_stable(simulate(tier, scheme, v0, accel, duration, dt), reference)

    if stable(DT_MAX):
        return DT_MAX, ">="
    if not stable(DT_MIN):
        return DT_MIN, "<"
    lo, hi = math.log(DT_MIN), math.log(DT_MAX)
    for _ in range(iterations):
        mid = 0.5 * (lo + hi)
        if stable(math.exp(mid)):
            lo = mid
        else:
            hi = mid
    return math.exp(lo), ""


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--iterations", type=int, default=12,
                        help="bisection steps (default 12)")
    args = parser.parse_args(argv)

    names = [name for name, *_ in scenarios()]
    rows = []
    for tier_name, tier in TIERS:
        references = {
            name: simulate(tier, korvo.Integrator.RK4, v0, accel, duration, DT_REFERENCE)
            for name, v0, accel, duration in scenarios()
        }
        for scheme_name, scheme in SCHEMES:
            cells = []
            for name, v0, accel, duration in scenarios():
                dt, note = largest_stable_step(tier, scheme, v0, accel, duration,
                                               references[name], args.iterations)
                cells.append(f"{note}{dt * 1e3:.3g}")
            rows.append((f"{tier_name} {scheme_name}", cells))

    header = ["tier, scheme"] + names
    print("Largest stable step [ms], default car")
    print()
    print("| " + " | ".join(header) + " |")
    print("|" + "|".join("---" for _ in header) + "|")
    for label, cells in rows:
        print("| " + " | ".join([label] + cells) + " |")


if __name__ == "__main__":
    main()
