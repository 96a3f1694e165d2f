"""Pure pursuit of the centre line.

Aims at the centre-line point a look-ahead distance ahead of the car's own
track position and steers on the arc through it; the target speed follows the
curvature of that arc, so the car slows for bends.
"""

import math


def make_policy(track, lookahead=1.2, speed=4.0, lateral_accel=5.0, wheelbase=0.32, accel_gain=3.0):
    """Pure pursuit at up to `speed` [m/s], aiming `lookahead` [m] ahead.

    lateral_accel [m/s^2] caps the speed on the pursuit arc; wheelbase [m]
    turns the arc's curvature into a road-wheel angle.
    """

    def policy(obs):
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
        target = min(speed, math.sqrt(lateral_accel / max(abs(curvature), 1e-6)))
        accel = accel_gain * (target - st.vel_body.x)
        return steer, accel

    return policy
