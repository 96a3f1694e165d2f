"""Scenarios and sweep files the sweep tests share."""

import korvo
from korvo import sweep
from korvo._values import INTEGRATORS

# Short scenarios over every implemented tier and both integrators, and some that fail
# while they run, each with the error it must come back with.
FAILING = [
    ({"params": {"mass": -1.0}}, "ValueError: mass must be positive [kg]"),
    ({"tier": "L3_Extended"}, "ValueError: Tier L3_Extended is not implemented"),
    ({"dt": 0.0}, "ValueError: korvo_sim: dt must be positive [s]"),
    ({"duration": -1.0}, "ValueError: korvo_sim: duration must not be negative"),
    ({"duration": 1e300}, "ValueError: korvo_sim: duration is too long"),
]
SWEEP = sweep.grid({"duration": 0.3, "manoeuvre": {"t_step": 0.1}},
                   tier=["L0_Kinematic", "L1_Bicycle", "L2_DoubleTrack"],
                   integrator=["rk4", "semi_implicit_euler"],
                   manoeuvre__steer=[0.05, 0.2], seed=[1, 2]) + [s for s, _ in FAILING]

# A sweep file of four short scenarios.
GOOD = """
[base]
duration = 0.2
tier = "L2_DoubleTrack"
[base.manoeuvre]
t_step = 0.05
[axes]
seed = [1, 2]
[axes.manoeuvre]
steer = [0.1, -0.1]
"""


def conformance_manifest(tier="L1_Bicycle", integrator="rk4"):
    spec = korvo.ConformanceSpec()
    spec.tier = korvo.Tier.__members__[tier]
    spec.integrator = INTEGRATORS[integrator]
    sim = korvo.make_conformance_run(spec)
    sim.run_for(spec.duration)
    return sim.manifest().to_json()

# A short race of two cars: one lap of the oval, no scan.
RACE = {"kind": "race", "laps": 1, "scan_beams": 0,
        "cars": [{"policy": "korvo.drivers.pure_pursuit"},
                 {"name": "heavy", "policy": "korvo.drivers.pure_pursuit",
                  "params": {"mass": 4.5}}]}
