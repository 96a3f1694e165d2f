"""Every listed argument can be given by keyword; defaults apply when omitted."""

import pytest

import _korvo as k


def moving(speed):
    s = k.VehicleState()
    s.vel_body.x = speed
    return s


def sim_with_agent():
    sim = k.Simulation(config=k.SimulationConfig())
    sim.add_agent(spec=k.AgentSpec())
    return sim


CALLS = [
    ("make_mf_lite",
     lambda: k.make_mf_lite(coefficients=k.TyreCoefficients(), c_alpha=210.0, fz_nom=8.0)),
    ("mf_lite_fy", lambda: k.mf_lite_fy(tyre=k.MfLite(), alpha=0.1, fz=8.0)),
    ("peak_lateral_force", lambda: k.peak_lateral_force(tyre=k.MfLite(), fz=8.0)),
    ("peak_longitudinal_force", lambda: k.peak_longitudinal_force(tyre=k.MfLite(), fz=8.0)),
    ("cornering_stiffness_at_load", lambda: k.cornering_stiffness_at_load(tyre=k.MfLite(), fz=8.0)),
    ("friction_ellipse", lambda: k.friction_ellipse(fx=1.0, fy=1.0, fx_max=2.0, fy_max=2.0)),
    ("Vec3", lambda: k.Vec3(x=1.0, y=2.0, z=3.0)),
    ("DriveInput", lambda: k.DriveInput(steer_cmd=0.1, accel_cmd=1.0)),
    ("create", lambda: k.VehicleModel.create(tier=k.Tier.L0_Kinematic, params=k.VehicleParams(),
                                             integrator=k.Integrator.RK4)),
    ("step", lambda: k.VehicleModel.create(k.Tier.L0_Kinematic, k.VehicleParams()).step(
        state=k.VehicleState(), input=k.DriveInput(), dt=0.001, diagnostics=None)),
    ("Rng", lambda: k.Rng(seed=1)),
    ("uniform", lambda: k.Rng().uniform(lo=1.0, hi=2.0)),
    ("normal", lambda: k.Rng().normal(mean=1.0, stddev=2.0)),
    ("derive_seed", lambda: k.derive_seed(master_seed=1, stream_index=2)),
    ("Simulation", lambda: k.Simulation(config=k.SimulationConfig())),
    ("add_agent", lambda: k.Simulation().add_agent(spec=k.AgentSpec())),
    ("run", lambda: sim_with_agent().run(steps=2)),
    ("run_for", lambda: sim_with_agent().run_for(duration=0.002)),
    ("replay", lambda: sim_with_agent().replay(log=[k.DriveInput()])),
    ("state", lambda: sim_with_agent().state(index=0)),
    ("diagnostics", lambda: sim_with_agent().diagnostics(index=0)),
    ("model", lambda: sim_with_agent().model(index=0)),
    ("rng", lambda: sim_with_agent().rng(index=0)),
    ("agent_trajectory_hash", lambda: sim_with_agent().agent_trajectory_hash(index=0)),
    ("set_input_logging", lambda: sim_with_agent().set_input_logging(enabled=True)),
    ("step_steer", lambda: k.step_steer(spec=k.StepSteerSpec())),
    ("hold_speed", lambda: k.hold_speed(state=moving(2.0), target=5.0, gain=2.0)),
    ("make_conformance_run", lambda: k.make_conformance_run(spec=k.ConformanceSpec())),
    ("update", lambda: k.TrajectoryHash().update(value=1.0)),
    ("update_state", lambda: k.TrajectoryHash().update_state(state=k.VehicleState())),
    ("update_text", lambda: k.TrajectoryHash().update_text(text="abc")),
    ("hash_text", lambda: k.hash_text(text="abc")),
    ("write", lambda: sim_with_agent().manifest().write(path="/nonexistent-dir/x.json")),
]


@pytest.mark.parametrize("name, call", CALLS, ids=[name for name, _ in CALLS])
def test_keywords_accepted(name, call):
    call()


def test_defaults():
    assert k.hold_speed(moving(2.0), 5.0) == 12.0
    assert k.hold_speed(moving(2.0), 5.0, 2.0) == 6.0
    assert k.hold_speed(moving(5.0), 5.0) == 0.0
    assert k.hold_speed(moving(6.0), 5.0) < 0.0
    state = moving(0.0)
    assert k.step_steer()(state, 0.999, k.Rng()).steer_cmd == 0.0
    assert k.step_steer()(state, 1.0, k.Rng()).steer_cmd == 0.1
    spec = k.StepSteerSpec()
    spec.steer, spec.t_step = -0.2, 0.5
    policy = k.step_steer(spec)
    spec.steer = 0.3  # the policy keeps its own copy
    assert policy(state, 0.5, k.Rng()).steer_cmd == -0.2
    sim = k.make_conformance_run()
    assert (sim.agent_count, sim.step_count, sim.dt) == (1, 0, 0.001)
    sim.run_for(k.ConformanceSpec().duration)
    assert sim.step_count == 5000


def test_uint64_arguments():
    assert k.derive_seed(2**64 - 1, 2**64 - 1) >= 0
    for bad in (-1, 2**64):
        with pytest.raises(TypeError):
            k.derive_seed(bad, 0)
        with pytest.raises(TypeError):
            k.Simulation().run(bad)
