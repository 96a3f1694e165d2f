"""Models and tyre functions as Python sees them."""

import math

import pytest

import _korvo as k

TIERS = [(k.Tier.L0_Kinematic, 4), (k.Tier.L1_Bicycle, 6), (k.Tier.L2_DoubleTrack, 13)]
INTEGRATORS = [k.Integrator.RK4, k.Integrator.SemiImplicitEuler]


def test_create_arguments_and_defaults():
    model = k.VehicleModel.create(k.Tier.L1_Bicycle, k.VehicleParams())
    assert model.integrator == k.Integrator.RK4
    model = k.VehicleModel.create(
        integrator=k.Integrator.SemiImplicitEuler, params=k.VehicleParams(),
        tier=k.Tier.L0_Kinematic
    )
    assert (model.tier, model.integrator) == (k.Tier.L0_Kinematic, k.Integrator.SemiImplicitEuler)


@pytest.mark.parametrize("tier, dimension", TIERS, ids=lambda t: str(t))
@pytest.mark.parametrize("integrator", INTEGRATORS, ids=str)
def test_step_in_place_and_diagnostics(tier, dimension, integrator):
    model = k.VehicleModel.create(tier, k.VehicleParams(), integrator)
    assert model.state_dimension == dimension
    a, b = k.VehicleState(), k.VehicleState()
    a.vel_body.x = b.vel_body.x = 4.0
    d = k.StepDiagnostics()
    u = k.DriveInput(0.2, 1.0)
    for _ in range(50):
        assert model.step(a, u, 0.001) is None
        model.step(state=b, input=u, dt=0.001, diagnostics=d)
    assert repr(a) == repr(b) and a.omega_w == b.omega_w and a.Fz == b.Fz
    assert a.rates.z > 0.0
    assert d.tier == tier


@pytest.mark.parametrize(
    "tier, params, message",
    [
        (k.Tier.L3_Extended, k.VehicleParams(),
         "Tier L3_Extended is not implemented yet (CORE-16, P4)."),
        (k.Tier.L1_Bicycle, None, "mass must be positive [kg]"),
    ],
)
def test_create_refusals(tier, params, message):
    if params is None:
        params = k.VehicleParams()
        params.mass = 0.0
        assert params.validate() == message
    with pytest.raises(ValueError) as raised:
        k.VehicleModel.create(tier, params)
    assert str(raised.value) == message


def test_params_are_a_copy_the_model_never_sees_changed():
    p = k.VehicleParams()
    p.mass = 4.5
    model = k.VehicleModel.create(k.Tier.L1_Bicycle, p)
    p.mass = 9.0  # the model holds its own copy
    copy = model.params
    copy.mass = 0.0
    copy.tyre_front.mu_y0 = 0.1
    assert model.params.mass == 4.5
    assert model.params.tyre_front.mu_y0 == k.VehicleParams().tyre_front.mu_y0
    del model
    assert copy.mass == 0.0


def test_writing_the_params_of_an_agent_changes_nothing():
    def run(meddle):
        sim = k.Simulation()
        spec = k.AgentSpec()
        spec.initial_state.vel_body.x = 5.0
        spec.policy = k.step_steer()
        sim.add_agent(spec)
        sim.run(100)
        digest = sim.manifest().agents[0].params_digest
        if meddle:
            sim.model(0).params.mass = 0.0
            sim.model(0).params.izz *= 10.0
        sim.run(100)
        assert sim.manifest().agents[0].params_digest == digest
        return sim.trajectory_hash(), sim.state(0).vel_body.x

    untouched = run(False)
    assert run(True) == untouched
    assert math.isfinite(untouched[1])


def test_l0_diagnostics_are_nan_where_l0_cannot_see():
    model = k.VehicleModel.create(k.Tier.L0_Kinematic, k.VehicleParams())
    d = k.StepDiagnostics()
    model.step(k.VehicleState(), k.DriveInput(1.0, 0.0), 0.001, d)
    assert math.isnan(d.alpha_front) and all(math.isnan(x) for x in d.fz)
    assert d.tyre_saturated == [False] * 4 and d.steer_saturated


def test_tyre_functions():
    t = k.make_mf_lite(coefficients=k.TyreCoefficients(), c_alpha=210.0, fz_nom=8.5808)
    assert t.b == pytest.approx(13.2431, abs=1e-3)
    assert math.copysign(1.0, k.mf_lite_fy(t, 0.0, 8.0)) == -1.0
    assert k.mf_lite_fy(tyre=t, alpha=0.1, fz=8.0) < 0.0
    assert k.peak_lateral_force(t, 0.0) == 0.0
    assert k.peak_longitudinal_force(t, t.fz_nom) == pytest.approx(1.2 * t.fz_nom)
    assert k.cornering_stiffness_at_load(t, t.fz_nom) == pytest.approx(210.0)
    f = k.friction_ellipse(1.0, 0.0, 2.0, 2.0)
    assert isinstance(f, k.CombinedForce) and not f.saturated
    f = k.friction_ellipse(fx=0.0, fy=10.0, fx_max=10.0, fy_max=5.0)
    assert (f.fx, f.fy, f.saturated) == (0.0, 5.0, True)
