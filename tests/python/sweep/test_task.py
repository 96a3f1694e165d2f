"""One scenario run in this process: every key reaches the simulation, and the summary
figures are those a step-by-step loop reads."""

import math

import pytest

import korvo
from korvo import _native, sweep
from korvo._values import INTEGRATORS
from korvo.sweep import task


def test_a_scenario_sets_what_it_names():
    """Every key reaches the simulation: the sweep's manifest equals one built by hand."""
    scenario = {
        "tier": "L2_DoubleTrack", "integrator": "semi_implicit_euler", "dt": 0.002,
        "duration": 0.7, "seed": 2**64 - 1, "initial_speed": 3.0, "name": "car 7",
        "params": {"mass": 4.0, "layout": "AllWheelDrive", "differential": "Lsd",
                   "tyre_front": {"mu_y0": 0.9}},
        "manoeuvre": {"kind": "step_steer", "target_speed": 6.0, "steer": -0.15,
                      "t_step": 0.2, "speed_gain": 2.0},
    }
    config = korvo.SimulationConfig()
    config.dt = 0.002
    config.integrator = korvo.Integrator.SemiImplicitEuler
    config.master_seed = 2**64 - 1
    sim = korvo.Simulation(config)
    agent = korvo.AgentSpec()
    agent.name = "car 7"
    agent.tier = korvo.Tier.L2_DoubleTrack
    agent.params.mass = 4.0
    agent.params.layout = korvo.DriveLayout.AllWheelDrive
    agent.params.differential = korvo.Differential.Lsd
    tyre = agent.params.tyre_front
    tyre.mu_y0 = 0.9
    agent.params.tyre_front = tyre
    agent.initial_state.vel_body.x = 3.0
    manoeuvre = korvo.StepSteerSpec()
    manoeuvre.target_speed, manoeuvre.steer, manoeuvre.t_step, manoeuvre.speed_gain = (
        6.0, -0.15, 0.2, 2.0)
    agent.policy = korvo.step_steer(manoeuvre)
    sim.add_agent(agent)
    sim.run_for(0.7)

    result = sweep.run([scenario], backend="serial")[0]
    assert result["ok"], result["error"]
    assert result["manifest"] == sim.manifest().to_json()
    assert result["steps"] == 350
    assert result["final_speed"] == sim.state(0).speed()
    # Steering right: the peaks are magnitudes.
    assert sim.state(0).yaw_rate < 0.0
    assert result["peak_yaw_rate"] >= abs(sim.state(0).yaw_rate) > 0.0
    assert result["peak_lateral_acceleration"] > 0.0


def test_summary_figures_of_a_straight_run():
    result = sweep.run([{"manoeuvre": {"steer": 0.0}, "duration": 2.0}], backend="serial")[0]
    assert result["peak_yaw_rate"] == 0.0
    assert result["peak_lateral_acceleration"] == 0.0
    # A proportional speed hold settles a little below its target, against drag.
    assert result["final_speed"] == pytest.approx(5.0, abs=0.1)


def figures_step_by_step(scenario):
    """The summary figures by their definition: the state and the model's diagnostics
    (lateral acceleration: StepDiagnostics.ay) read after every step; a NaN never
    replaces a number. Last, the step after which the state first was not finite."""
    s = sweep.validate(scenario)
    config = korvo.SimulationConfig(dt=s["dt"], master_seed=s["seed"],
                                    integrator=INTEGRATORS[s["integrator"]])
    sim = korvo.Simulation(config)
    agent = korvo.AgentSpec(name=s["name"], tier=korvo.Tier.__members__[s["tier"]],
                            policy=task._policy(s["manoeuvre"]))
    agent.initial_state.vel_body.x = s["initial_speed"]
    sim.add_agent(agent)
    peak_r, peak_ay = abs(sim.state(0).yaw_rate), math.nan
    for _ in range(_native.steps_for(sim, s["duration"])):
        sim.advance()
        r, ay = abs(sim.state(0).yaw_rate), abs(sim.diagnostics(0).ay)
        peak_r = r if r > peak_r else peak_r
        peak_ay = ay if ay > peak_ay or math.isnan(peak_ay) else peak_ay
    return (sim.trajectory_hash(), sim.state(0).speed(), peak_r, peak_ay,
            sim.first_non_finite_step(0))


@pytest.mark.parametrize("scenario", [
    {"tier": "L0_Kinematic", "duration": 0.5},
    {"tier": "L1_Bicycle", "duration": 0.5, "manoeuvre": {"steer": -0.2, "t_step": 0.1}},
    {"tier": "L2_DoubleTrack", "duration": 0.5, "manoeuvre": {"t_step": 0.1}},
    # Steps far too coarse: the state blows up to NaN, which the peaks pass over; the
    # run is no result, but its figures are reported.
    *({"tier": tier, "integrator": "semi_implicit_euler", "dt": dt, "duration": 20.0,
       "initial_speed": 30.0, "manoeuvre": {"steer": 0.5, "t_step": 0.0, "target_speed": 40.0}}
      for tier, dt in [("L1_Bicycle", 0.05), ("L2_DoubleTrack", 0.2)]),
    {"duration": 0.0},
], ids=["L0", "L1", "L2", "L1_blows_up", "L2_blows_up", "no_steps"])
def test_summary_figures_are_those_read_after_every_step(scenario, monkeypatch):
    # Chunks of 7 steps: the peaks carry over from one recorded chunk to the next.
    monkeypatch.setattr(task, "_RECORD_CHUNK", 7)
    result = sweep.run([scenario], backend="serial")[0]
    expected = figures_step_by_step(scenario)
    got = (result["trajectory_hash"], result["final_speed"], result["peak_yaw_rate"],
           result["peak_lateral_acceleration"], result["first_non_finite_step"])
    assert [float(x).hex() if isinstance(x, float) else x for x in got] == \
        [float(x).hex() if isinstance(x, float) else x for x in expected]
    step = expected[-1]
    if step is None:
        assert result["ok"], result["error"]
    else:
        assert not result["ok"]
        assert result["error"] == (f"NonFiniteState: the state stopped being finite at step "
                                   f"{step} (t = {step * result['scenario']['dt']:g} s)")


@pytest.mark.parametrize("scenario", [
    # No parameter check refuses an infinite mass, and the first step divides by it.
    {"params": {"mass": math.inf}, "duration": 0.2},
    {"tier": "L2_DoubleTrack", "params": {"mass": math.inf}, "duration": 0.2},
    # Drag on a speed this high overflows.
    {"initial_speed": 1e200, "duration": 0.2},
], ids=["L1_infinite_mass", "L2_infinite_mass", "overflowing_drag"])
def test_a_run_whose_state_stops_being_finite_is_not_ok(scenario):
    result = sweep.run([scenario], backend="serial")[0]
    assert not result["ok"]
    assert result["first_non_finite_step"] == 1
    assert result["error"] == ("NonFiniteState: the state stopped being finite at step 1 "
                               "(t = 0.001 s)")
    assert math.isnan(result["final_speed"])
    # The record of what ran stays.
    assert result["steps"] == 200 and result["manifest"] is not None
