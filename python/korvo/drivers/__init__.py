"""Example driving policies for korvo races.

Each module exposes make_policy(track, **options), returning a callable that
takes a korvo.race.Observation and returns (steer_cmd [rad], accel_cmd [m/s^2]).
korvo-race accepts them by module name, e.g. `korvo.drivers.pure_pursuit`.
"""
