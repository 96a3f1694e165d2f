"""Pure pursuit of the centre line, with a speed profile of the track.

Aims at the centre-line point a look-ahead distance ahead of the car's own
track position and steers on the arc through it. The target speed comes from
a profile computed once from the centre line's curvature: no faster than the
lateral acceleration allows in each bend, and slowing early enough to get
there at the braking deceleration.
"""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Callable

import numpy as np

if TYPE_CHECKING:
    from korvo.race import Observation, Track


def speed_profile(track: Track, speed: float, lateral_accel: float, braking: float,
                  spacing: float = 0.1) -> tuple[float, np.ndarray]:
    """Target speed [m/s] at arc lengths 0, spacing, 2 spacing, ... [m]."""
    n = max(int(track.length / spacing), 8)
    ds = track.length / n
    s = ds * np.arange(n)
    heading = np.array([track.heading_at(v) for v in s])
    turn = np.angle(np.exp(1j * (np.roll(heading, -3) - np.roll(heading, 3))))
    curvature = np.abs(turn) / (6 * ds)
    v = np.minimum(speed, np.sqrt(lateral_accel / np.maximum(curvature, 1e-9)))
    # Braking: going backwards (twice round, the lap is closed) no point may
    # need more than `braking` to reach the next one's speed.
    for _ in range(2):
        for i in range(n - 1, -1, -1):
            nxt = v[(i + 1) % n]
            v[i] = min(v[i], math.sqrt(nxt * nxt + 2.0 * braking * ds))
    return ds, v


def make_policy(track: Track, lookahead: float = 1.2, speed: float = 6.0,
                lateral_accel: float = 4.0, braking: float = 3.0, wheelbase: float = 0.32,
                accel_gain: float = 4.0) -> Callable[[Observation], tuple[float, float]]:
    """Pure pursuit aiming `lookahead` [m] ahead at up to `speed` [m/s].

    lateral_accel and braking [m/s^2] shape the speed profile; wheelbase [m]
    turns the pursuit arc's curvature into a road-wheel angle.
    """
    ds, profile = speed_profile(track, speed, lateral_accel, braking)

    def policy(obs: Observation) -> tuple[float, float]:
        st = obs.state
        x, y, yaw = st.pos.x, st.pos.y, st.yaw
        tx, ty = track.point_at(obs.s + lookahead, 0.0)
        dx, dy = tx - x, ty - y
        # target in the body frame: x forward, y left
        bx = math.cos(yaw) * dx + math.sin(yaw) * dy
        by = -math.sin(yaw) * dx + math.cos(yaw) * dy
        dist2 = bx * bx + by * by
        curvature = 2.0 * by / dist2 if dist2 > 1e-9 else 0.0
        steer = math.atan(wheelbase * curvature)
        target = profile[int(obs.s / ds) % profile.size]
        accel = accel_gain * (target - st.vel_body.x)
        return steer, accel

    return policy
