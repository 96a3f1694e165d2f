"""Scenarios checked and completed before anything runs, and grids of them."""

import itertools
import json
import math

import pytest

import korvo
from korvo import sweep

# --- scenario checks -------------------------------------------------------------------

@pytest.mark.parametrize("scenario, message", [
    ([], "scenario 0 must be a dict, got list []"),
    ({"tire": 1}, "scenario 0: unknown key 'tire' (did you mean 'tier'?); known: tier, "),
    ({"tier": "L9"}, "scenario 0: unknown tier 'L9'; known: L0_Kinematic, L1_Bicycle, "
                     "L2_DoubleTrack, L3_Extended"),
    ({"integrator": "euler"}, "scenario 0: unknown integrator 'euler'; known: rk4, "
                              "semi_implicit_euler"),
    ({"dt": "fast"}, "scenario 0: dt must be a number, got str 'fast'"),
    ({"dt": True}, "scenario 0: dt must be a number, got bool True"),
    ({"duration": math.inf}, "scenario 0: duration must be a finite number, got inf"),
    ({"initial_speed": math.nan}, "scenario 0: initial_speed must be a finite number, got nan"),
    ({"seed": -1}, "scenario 0: seed must lie in [0, 2^64), got -1"),
    ({"seed": 2**64}, "scenario 0: seed must lie in [0, 2^64), got 18446744073709551616"),
    ({"seed": 1.0}, "scenario 0: seed must be an integer, got float 1.0"),
    ({"name": 7}, "scenario 0: name must be a string, got int 7"),
    ({"params": 3}, "scenario 0: params must be a dict of VehicleParams fields or a car "
                    "directory or name, got int 3"),
    ({"params": {"mas": 3.0}}, "scenario 0: unknown parameter 'mas' (did you mean 'mass'?)"),
    ({"params": {"mass": "heavy"}}, "scenario 0: params.mass must be a number, got str 'heavy'"),
    ({"params": {"layout": "Awd"}}, "scenario 0: params.layout: unknown DriveLayout 'Awd'; "
                                    "choose from "),
    ({"params": {"tyre_front": 1.0}}, "scenario 0: params.tyre_front must be a dict of "
                                      "TyreCoefficients fields, got float 1.0"),
    ({"params": {"tyre_rear": {"mu": 1.0}}}, "scenario 0: params.tyre_rear: unknown tyre "
                                             "coefficient 'mu'"),
    ({"manoeuvre": "step"}, "scenario 0: manoeuvre must be a dict, got str 'step'"),
    ({"manoeuvre": {"kind": "race"}}, "scenario 0: unknown manoeuvre kind 'race'; known: "
                                      "step_steer"),
    ({"manoeuvre": {"stear": 0.1}}, "scenario 0: unknown step_steer field 'stear' (did you "
                                    "mean 'steer'?)"),
    ({"manoeuvre": {"steer": None}}, "scenario 0: manoeuvre.steer must be a number, got "
                                     "NoneType None"),
    ({"params": {"mass": 2**53 + 1}}, "scenario 0: params.mass: integer 9007199254740993 is "
                                      "not exactly a double"),
    ({"kind": "rally"}, "scenario 0: unknown kind 'rally'; known: manoeuvre, race"),
    # Races.
    ({"kind": "race", "duration": 5.0}, "scenario 0: unknown key 'duration'; known: track, "),
    ({"kind": "race", "track": 3}, "scenario 0: track must be a shipped track's name or a "
                                   "CSV file, got int 3"),
    ({"kind": "race", "cars": []}, "scenario 0: cars must be a non-empty list of cars, got "
                                   "list []"),
    ({"kind": "race", "cars": ["korvo.drivers.pure_pursuit"]},
     "scenario 0: cars[0] must be a dict, got str 'korvo.drivers.pure_pursuit'"),
    ({"kind": "race", "cars": [{"tier": "L1_Bicycle"}]},
     "scenario 0: cars[0]: policy is missing (a module name or a .py file)"),
    ({"kind": "race", "cars": [{"policy": "a.b", "tire": 1}]},
     "scenario 0: cars[0]: unknown key 'tire' (did you mean 'tier'?); known: name, policy, "
     "tier, params"),
    ({"kind": "race", "cars": [{"policy": "a.b", "tier": "L1"}]},
     "scenario 0: cars[0]: unknown tier 'L1'"),
    ({"kind": "race", "cars": [{"policy": "a.b", "params": {"mas": 3.0}}]},
     "scenario 0: cars[0]: unknown parameter 'mas'"),
    ({"kind": "race", "laps": 1.0}, "scenario 0: laps must be a whole number, got float 1.0"),
    ({"kind": "race", "laps": 1001}, "scenario 0: laps must be at most 1000, got 1001"),
    ({"kind": "race", "laps": 0}, "scenario 0: a race without laps needs a time_limit"),
    ({"kind": "race", "time_limit": 0.0}, "scenario 0: time_limit must be positive [s], got 0"),
    ({"kind": "race", "time_limit": 1e9}, "scenario 0: time_limit must be at most 3600, got "
                                          "1e+09"),
    ({"kind": "race", "time_limit": 3600.0, "dt": 1e-4},
     "scenario 0: a race of 3600 s at steps of 0.0001 s is more than 1e+07 steps"),
    ({"kind": "race", "control_period": 0}, "scenario 0: control_period must be at least 1, "
                                            "got 0"),
    ({"kind": "race", "scan_beams": 10**6}, "scenario 0: scan_beams must be at most 100000, "
                                            "got 1e+06"),
    ({"kind": "race", "scan_noise": "none"}, "scenario 0: scan_noise must be a number, got str "
                                             "'none'"),
])
def test_invalid_scenarios_are_refused_before_anything_runs(scenario, message):
    with pytest.raises(sweep.ScenarioError) as error:
        sweep.run([scenario], backend="serial")
    assert str(error.value).startswith(message)


def test_validate_completes_a_scenario_and_leaves_the_given_dict_alone():
    given = {"params": {"layout": korvo.DriveLayout.FrontWheelDrive},
             "tier": korvo.Tier.L0_Kinematic}
    s = sweep.validate(given)
    assert s == {**sweep.DEFAULTS, "tier": "L0_Kinematic",
                 "params": {"layout": "FrontWheelDrive"},
                 "manoeuvre": {"kind": "step_steer", "target_speed": 5.0, "steer": 0.1,
                               "t_step": 1.0, "speed_gain": 4.0}}
    assert given["params"]["layout"] is korvo.DriveLayout.FrontWheelDrive
    # Plain data only: what a task sends.
    assert json.loads(json.dumps(s)) == s


def test_validate_completes_a_race():
    s = sweep.validate({"kind": "race", "laps": 2, "cars": [
        {"policy": "korvo.drivers.pure_pursuit"}, {"policy": "drivers/pure_pursuit.py"},
        {"policy": "korvo.drivers.gap_follower", "tier": korvo.Tier.L2_DoubleTrack,
         "params": "buggy_2wd"}]})
    assert s == {**sweep.RACE_DEFAULTS, "laps": 2, "time_limit": 120.0, "cars": [
        {"name": "pure_pursuit", "policy": "korvo.drivers.pure_pursuit", "tier": "L1_Bicycle",
         "params": {}},
        # Named as korvo-race names them: after the policy, a repeated name numbered.
        {"name": "pure_pursuit_2", "policy": "drivers/pure_pursuit.py", "tier": "L1_Bicycle",
         "params": {}},
        {"name": "gap_follower", "policy": "korvo.drivers.gap_follower",
         "tier": "L2_DoubleTrack", "params": "buggy_2wd"}]}
    assert sweep.validate(s) == s
    assert json.loads(json.dumps(s)) == s


# --- grid ------------------------------------------------------------------------------

def test_grid_is_the_product_with_the_last_axis_fastest():
    base = {"duration": 1.0, "params": {"mass": 3.0}}
    scenarios = sweep.grid(base, seed=[1, 2], manoeuvre__steer=[0.1, 0.2],
                           **{"params.lf": [0.1]})
    assert [(s["seed"], s["manoeuvre"]["steer"]) for s in scenarios] == [
        (1, 0.1), (1, 0.2), (2, 0.1), (2, 0.2)]
    assert all(s["params"] == {"mass": 3.0, "lf": 0.1} and s["duration"] == 1.0
               for s in scenarios)
    scenarios[0]["params"]["mass"] = 9.0
    assert base == {"duration": 1.0, "params": {"mass": 3.0}}
    assert sweep.grid(base) == [base]
    assert sweep.grid(base, seed=[]) == []


@pytest.mark.parametrize("base, axes, message", [
    ([], {}, "the base scenario must be a dict, got list []"),
    ({}, {"seed": 3}, "axis seed must be a list of values, got int 3"),
    ({}, {"tier": "L1_Bicycle"}, "axis tier must be a list of values, got str 'L1_Bicycle'"),
    ({"params": "club_car"}, {"params__mass": [3.0]},
     "axis params.mass: params is str 'club_car', not a dict"),
    # Counted, not built: eight axes of ten values would be 10^8 dicts.
    ({}, {f"params.{name}": [float(v) for v in range(10)] for name in
          ("mass", "izz", "lf", "lr", "h_cog", "c_alpha_f", "c_alpha_r", "steer_max")},
     "the grid has 10 x 10 x 10 x 10 x 10 x 10 x 10 x 10 = 100000000 scenarios; a sweep holds "
     "at most 100000 (split it into several sweeps)"),
    ({}, {"seed": range(2, 2**64)},
     "axis seed has more than 100000 values; a sweep holds at most 100000 scenarios"),
    ({}, {"seed": itertools.count()},
     "axis seed has more than 100000 values; a sweep holds at most 100000 scenarios"),
])
def test_grid_errors(base, axes, message):
    with pytest.raises(sweep.ScenarioError) as error:
        sweep.grid(base, **axes)
    assert str(error.value) == message
