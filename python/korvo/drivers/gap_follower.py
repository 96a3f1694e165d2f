"""Follow the gap: steer towards the deepest free direction of the range scan.

Where neighbouring beams disagree by more than a margin (the edge of a wall
or of a car) the nearer range is extended sideways over the beams the car's
half width would need, so the car aims through openings it fits through
rather than at corners it would clip. It then aims at the farthest remaining
beam within the field ahead, and drives faster the more free space lies
straight ahead.
"""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any, Callable

import numpy as np

if TYPE_CHECKING:
    from korvo.race import Observation, Track


def make_policy(track: Track | None = None, fov: float = 1.5 * math.pi, speed: float = 3.5,
                min_speed: float = 1.2, half_width: float = 0.25, disparity: float = 0.3,
                horizon: float = 5.0,
                steer_gain: float = 0.8) -> Callable[[Observation], tuple[float, float]]:
    """Gap follower on a scan spanning `fov` [rad] (first beam on the right).

    half_width [m]: half the car's width plus a margin, kept clear of edges;
    disparity [m]: jump between neighbouring beams that marks an edge;
    horizon [m] caps the ranges considered; speed and min_speed [m/s] bound
    the target speed. The track is not used: the policy drives on the scan alone.
    """
    cache: dict[Any, Any] = {}

    def policy(obs: Observation) -> tuple[float, float]:
        ranges = np.minimum(np.asarray(obs.scan, dtype=float), horizon)
        n = ranges.size
        if n < 2:
            return 0.0, 0.0
        if n not in cache:
            cache[n] = np.linspace(-fov / 2, fov / 2, n)
        angles = cache[n]
        step = fov / (n - 1)
        r = ranges.copy()
        jumps = np.flatnonzero(np.abs(np.diff(ranges)) > disparity)
        for i in jumps:
            near = min(ranges[i], ranges[i + 1])
            k = int(math.ceil(math.atan2(half_width, max(near, 0.05)) / step))
            if ranges[i] < ranges[i + 1]:  # the far side is to the left
                r[i + 1:i + 2 + k] = np.minimum(r[i + 1:i + 2 + k], near)
            else:
                lo = max(i - k, 0)
                r[lo:i + 1] = np.minimum(r[lo:i + 1], near)
        ahead = np.abs(angles) <= math.pi / 2
        best = int(np.argmax(np.where(ahead, r, -1.0)))
        steer = steer_gain * angles[best]
        straight = ranges[n // 2]
        target = min_speed + (speed - min_speed) * min(straight / horizon, 1.0)
        accel = 3.0 * (target - obs.state.vel_body.x)
        return steer, accel

    return policy
