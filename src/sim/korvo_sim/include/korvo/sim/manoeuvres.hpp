#pragma once

#include <cstdint>
#include <utility>

#include "korvo/integrator.hpp"
#include "korvo/sim/rng.hpp"
#include "korvo/sim/simulation.hpp"
#include "korvo/state.hpp"
#include "korvo/vehicle_model.hpp"

namespace korvo::sim {

struct StepSteerSpec {
  double target_speed = 5.0;  // held longitudinal speed [m/s]
  double steer = 0.1;         // road-wheel steering command after the step [rad]
  double t_step = 1.0;        // time of the step [s]
  double speed_gain = 4.0;    // acceleration command per unit speed error [1/s]
};

struct ConformanceSpec {
  Tier tier = Tier::L1_Bicycle;
  Integrator integrator = Integrator::kRK4;
  double dt = 0.001;           // [s]
  double duration = 5.0;       // canonical run length [s]; not read by make_conformance_run
  double initial_speed = 5.0;  // initial body longitudinal velocity [m/s]
  std::uint64_t seed = 20260801;
};

// Proportional speed hold on the body longitudinal velocity [m/s^2]; no
// clamping, the model's own command bounds apply.
inline double hold_speed(const VehicleState& s, double target, double gain) {
  return (target - s.vel_body.x) * gain;
}

// Straight run-up at a held speed, then one steering step held to the end.
// The policy keeps its own copy of spec and draws nothing from the stream, so
// any run it drives replays exactly.
inline Policy step_steer(const StepSteerSpec& spec) {
  return [spec](const VehicleState& s, double t, Rng&) {
    DriveInput u;
    u.steer_cmd = (t >= spec.t_step) ? spec.steer : 0.0;
    u.accel_cmd = hold_speed(s, spec.target_speed, spec.speed_gain);
    return u;
  };
}

// The canonical one-agent scenario behind the published reference hashes, at
// step 0. Uses the default VehicleParams, which are provisional and describe no
// measured car: a determinism check, not a physics claim.
inline Simulation make_conformance_run(const ConformanceSpec& spec) {
  SimulationConfig config;
  config.dt = spec.dt;
  config.integrator = spec.integrator;
  config.master_seed = spec.seed;
  config.hash_stride = 1;
  Simulation sim(config);
  AgentSpec agent;
  agent.name = "conformance";
  agent.tier = spec.tier;
  agent.initial_state.vel_body.x = spec.initial_speed;
  agent.policy = step_steer(StepSteerSpec{});
  sim.add_agent(std::move(agent));
  return sim;
}

}  // namespace korvo::sim
