"""Follow the gap: steer towards the deepest free direction of the range scan.

Blanks a bubble around the nearest return (so the car keeps clear of the
closest edge or car), then aims at the farthest beam within the field ahead,
and drives faster the more free space lies straight ahead.
"""

import math

import numpy as np


def make_policy(track=None, fov=1.5 * math.pi, speed=3.5, min_speed=1.2, bubble=0.35, horizon=4.0,
                steer_gain=0.8):
    """Gap follower on a scan spanning `fov` [rad] (first beam on the right).

    bubble [m] is the half-width kept clear around the nearest return;
    horizon [m] caps the ranges considered; speed and min_speed [m/s] bound
    the target speed. The track is not used: the policy drives on the scan alone.
    """
    angles_cache = {}

    def policy(obs):
        ranges = np.minimum(np.asarray(obs.scan, dtype=float), horizon)
        n = ranges.size
        if n == 0:
            return 0.0, 0.0
        if n not in angles_cache:
            angles_cache[n] = np.linspace(-fov / 2, fov / 2, n) if n > 1 else np.zeros(1)
        angles = angles_cache[n]
        ahead = np.abs(angles) <= math.pi / 2
        r = np.where(ahead, ranges, 0.0)
        nearest = int(np.argmin(np.where(ahead, ranges, np.inf)))
        # Beams within the bubble around the nearest return are blocked.
        gap_angle = bubble / max(ranges[nearest], 0.05)
        r[np.abs(angles - angles[nearest]) <= gap_angle] = 0.0
        best = int(np.argmax(r))
        steer = steer_gain * angles[best]
        straight = ranges[int(np.argmin(np.abs(angles)))]
        target = min_speed + (speed - min_speed) * min(straight / horizon, 1.0)
        accel = 3.0 * (target - obs.state.vel_body.x)
        return steer, accel

    return policy
