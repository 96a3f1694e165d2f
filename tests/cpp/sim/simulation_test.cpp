#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "korvo/sim/hash.hpp"
#include "korvo/sim/rng.hpp"
#include "korvo/sim/simulation.hpp"
#include "korvo/vehicle_model.hpp"
#include "test_util.hpp"

namespace korvo::sim {
namespace {

using test::bits;
using test::message_of;
using test::same_bits;

constexpr const char* kFreshHash = "cbf29ce484222325";
constexpr std::uint64_t kIncrement = 0x9e3779b97f4a7c15ULL;

// An L1 car rolling forward at 5 m/s, at a given lateral offset.
AgentSpec rolling_car(Policy policy = {}, double y = 0.0) {
  AgentSpec spec;
  spec.initial_state.vel_body.x = 5.0;
  spec.initial_state.pos.y = y;
  spec.policy = std::move(policy);
  return spec;
}

// Steers at random and holds 5 m/s: exercises the agent's stream, and is
// still a pure function of state, time and stream.
DriveInput wander(const VehicleState& s, double, Rng& rng) {
  return DriveInput{rng.uniform(-0.2, 0.2), (5.0 - s.vel_body.x) * 4.0};
}

std::vector<std::string> agent_hashes(const Simulation& sim) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < sim.agent_count(); ++i) out.push_back(sim.agent_trajectory_hash(i));
  return out;
}

std::vector<VehicleState> states(const Simulation& sim) {
  std::vector<VehicleState> out;
  for (std::size_t i = 0; i < sim.agent_count(); ++i) out.push_back(sim.state(i));
  return out;
}

void expect_same_states(const std::vector<VehicleState>& a, const std::vector<VehicleState>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_TRUE(same_bits(a[i], b[i])) << "agent " << i;
}

// Every field at its all-zero default. Field by field: the record has padding.
bool is_zero(const StepDiagnostics& d) {
  for (std::size_t w = 0; w < 4; ++w) {
    for (double v : {d.alpha[w], d.kappa[w], d.fx[w], d.fy[w], d.fz[w]}) {
      if (bits(v) != 0) return false;
    }
    if (d.tyre_saturated[w]) return false;
  }
  for (double v :
       {d.alpha_front, d.alpha_rear, d.fy_front, d.fy_rear, d.fz_front, d.fz_rear, d.ax, d.ay,
        d.load_transfer_long, d.load_transfer_lat, d.drive_torque, d.pack_current}) {
    if (bits(v) != 0) return false;
  }
  return !d.steer_saturated && !d.accel_saturated && !d.speed_saturated && !d.esc_saturated &&
         d.tier == 0;
}

bool same_inputs(const DriveInput& a, const DriveInput& b) {
  return bits(a.steer_cmd) == bits(b.steer_cmd) && bits(a.accel_cmd) == bits(b.accel_cmd);
}

TEST(Simulation, ConstructionRefusesABadConfiguration) {
  struct Case {
    double dt;
    std::uint64_t stride;
    const char* message;
    Integrator integrator = Integrator::kRK4;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {inf, 1, "korvo_sim: dt must be finite [s]"},
      {-inf, 1, "korvo_sim: dt must be positive [s]"},
      // An unknown scheme would run as RK4 under the name "unknown".
      {0.001, 1, "korvo_sim: integrator is not a known scheme", static_cast<Integrator>(7)},
      {0.001, 1, "korvo_sim: integrator is not a known scheme", static_cast<Integrator>(-1)},
      {0.0, 1, "korvo_sim: dt must be positive [s]"},
      {-0.0, 1, "korvo_sim: dt must be positive [s]"},
      {-0.001, 1, "korvo_sim: dt must be positive [s]"},
      {nan, 1, "korvo_sim: dt must be positive [s]"},
      // The step is checked first.
      {0.0, 0, "korvo_sim: dt must be positive [s]"},
      {0.001, 0, "korvo_sim: hash_stride must be at least 1"},
  };
  for (const Case& c : cases) {
    SimulationConfig config;
    config.dt = c.dt;
    config.hash_stride = c.stride;
    config.integrator = c.integrator;
    EXPECT_EQ(message_of<std::invalid_argument>([&] { Simulation sim(config); }), c.message)
        << c.dt << " " << c.stride;
  }
}

TEST(Simulation, FreshClockAndHashes) {
  Simulation sim(SimulationConfig{});
  EXPECT_EQ(bits(sim.time()), bits(0.0));
  EXPECT_EQ(sim.step_count(), 0u);
  EXPECT_EQ(sim.trajectory_hash(), kFreshHash);

  EXPECT_EQ(sim.add_agent(AgentSpec{}), 0u);
  EXPECT_EQ(sim.agent_trajectory_hash(0), kFreshHash);
  EXPECT_EQ(sim.trajectory_hash(), "f4ed18ebf16aa5cc");

  EXPECT_EQ(sim.add_agent(AgentSpec{}), 1u);
  EXPECT_EQ(sim.trajectory_hash(), "64b9bc1dafc8c0a5");

  // With no agents a step is still counted.
  Simulation empty(SimulationConfig{});
  empty.run(3);
  EXPECT_EQ(empty.step_count(), 3u);
  EXPECT_EQ(empty.trajectory_hash(), kFreshHash);
}

TEST(Simulation, AgentsTakeModelAndStreamFromTheConfiguration) {
  SimulationConfig config;
  config.integrator = Integrator::kSemiImplicitEuler;
  config.master_seed = 99;
  Simulation sim(config);
  AgentSpec l0 = rolling_car();
  l0.tier = Tier::L0_Kinematic;
  l0.params.mass = 4.0;
  sim.add_agent(rolling_car());
  sim.add_agent(std::move(l0));

  EXPECT_EQ(sim.model(0).tier(), Tier::L1_Bicycle);
  EXPECT_EQ(sim.model(1).tier(), Tier::L0_Kinematic);
  EXPECT_EQ(sim.model(1).params().mass, 4.0);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(sim.model(i).integrator(), Integrator::kSemiImplicitEuler);
    EXPECT_EQ(sim.rng(i).state(), derive_seed(99, i));
    // The all-zero default record until the first step.
    EXPECT_TRUE(is_zero(sim.diagnostics(i)));
  }
  sim.advance();
  // Diagnostics are always requested.
  EXPECT_EQ(sim.diagnostics(0).tier, static_cast<int>(Tier::L1_Bicycle));
  EXPECT_TRUE(std::isnan(sim.diagnostics(1).alpha_front));

  // A refused model leaves the simulation as it was.
  sim.reset();
  AgentSpec bad;
  bad.params.mass = 0.0;
  EXPECT_EQ(message_of<std::invalid_argument>([&] { sim.add_agent(bad); }),
            "mass must be positive [kg]");
  AgentSpec l3;
  l3.tier = Tier::L3_Extended;
  EXPECT_EQ(message_of<std::invalid_argument>([&] { sim.add_agent(l3); }),
            "Tier L3_Extended is not implemented yet (CORE-16, P4).");
  EXPECT_EQ(sim.agent_count(), 2u);
  sim.advance();
  EXPECT_EQ(sim.step_count(), 1u);
}

TEST(Simulation, StepsAgentsLikeTheirModelsWithZeroCommandsWithoutPolicy) {
  Simulation sim(SimulationConfig{});
  sim.add_agent(rolling_car());
  auto model = VehicleModel::create(Tier::L1_Bicycle, VehicleParams{}, Integrator::kRK4);
  VehicleState expected = rolling_car().initial_state;
  TrajectoryHash hash;
  for (int k = 0; k < 5; ++k) {
    sim.advance();
    model->step(expected, DriveInput{}, 0.001, nullptr);
    hash.update(expected);
  }
  EXPECT_TRUE(same_bits(sim.state(0), expected));
  EXPECT_EQ(sim.agent_trajectory_hash(0), hash.hex());
}

TEST(Simulation, HashStrideAbsorbsEveryKthState) {
  SimulationConfig config;
  config.hash_stride = 3;
  Simulation sim(config);
  sim.add_agent(rolling_car());
  sim.run(2);
  EXPECT_EQ(sim.agent_trajectory_hash(0), kFreshHash);
  sim.advance();
  TrajectoryHash after_three;
  after_three.update(sim.state(0));
  EXPECT_EQ(sim.agent_trajectory_hash(0), after_three.hex());
  sim.run(2);
  EXPECT_EQ(sim.agent_trajectory_hash(0), after_three.hex());
  sim.advance();
  after_three.update(sim.state(0));
  EXPECT_EQ(sim.agent_trajectory_hash(0), after_three.hex());
}

TEST(Simulation, TimeIsAProductOfStepsAndDt) {
  SimulationConfig config;
  config.dt = 0.1;
  Simulation sim(config);
  std::vector<double> seen;
  sim.add_agent(rolling_car([&seen](const VehicleState&, double t, Rng&) {
    seen.push_back(t);
    return DriveInput{};
  }));
  sim.run(10);
  // A running sum of 0.1 would give 0.9999999999999999.
  EXPECT_EQ(bits(sim.time()), bits(1.0));
  ASSERT_EQ(seen.size(), 10u);
  for (std::size_t k = 0; k < seen.size(); ++k) {
    EXPECT_EQ(bits(seen[k]), bits(static_cast<double>(k) * 0.1)) << k;
  }
}

TEST(Simulation, RunForRoundsToWholeSteps) {
  struct Case {
    double duration;
    std::uint64_t steps;
  };
  const Case cases[] = {
      {5.0, 5000}, {0.0025, 3}, {0.0015, 2}, {0.0, 0}, {-0.0004, 0}, {-0.0, 0},
  };
  for (const Case& c : cases) {
    Simulation sim(SimulationConfig{});
    sim.add_agent(AgentSpec{});
    EXPECT_EQ(sim.steps_for(c.duration), c.steps) << c.duration;
    sim.run_for(c.duration);
    EXPECT_EQ(sim.step_count(), c.steps) << c.duration;
  }
}

TEST(Simulation, RunForRefusesDurationsWithoutAStepCount) {
  struct Case {
    double duration;
    double dt;
    const char* message;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const char* negative = "korvo_sim: duration must not be negative";
  const char* too_long = "korvo_sim: duration is too long; its step count does not fit in 64 bits";
  const Case cases[] = {
      {-0.0005, 0.001, negative},
      {-1.0, 0.001, negative},
      {-inf, 0.001, negative},
      {std::numeric_limits<double>::quiet_NaN(), 0.001, "korvo_sim: duration must not be NaN"},
      {inf, 0.001, too_long},
      {1e300, 0.001, too_long},
      // 2^64 steps: one more than the count can hold.
      {18446744073709551616.0, 1.0, too_long},
  };
  for (const Case& c : cases) {
    SimulationConfig config;
    config.dt = c.dt;
    Simulation sim(config);
    sim.add_agent(rolling_car());
    sim.set_input_logging(true);
    sim.run(2);
    const std::string hash = sim.trajectory_hash();
    const VehicleState before = sim.state(0);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { sim.run_for(c.duration); }), c.message)
        << c.duration;
    EXPECT_EQ(message_of<std::invalid_argument>([&] { (void)sim.steps_for(c.duration); }),
              c.message)
        << c.duration;
    EXPECT_EQ(sim.step_count(), 2u);
    EXPECT_EQ(sim.input_log().size(), 2u);
    EXPECT_EQ(sim.trajectory_hash(), hash);
    EXPECT_TRUE(same_bits(sim.state(0), before));
  }
}

TEST(Simulation, InputLogIsStepMajor) {
  Simulation sim(SimulationConfig{});
  // Agent 0 reports the time it was given; agent 1 has no policy.
  sim.add_agent(rolling_car([](const VehicleState&, double t, Rng&) {
    return DriveInput{0.05, t};
  }));
  sim.add_agent(rolling_car());
  sim.set_input_logging(true);
  sim.run(3);
  const std::vector<DriveInput> expected = {
      {0.05, 0.0}, {0.0, 0.0}, {0.05, 0.001}, {0.0, 0.0}, {0.05, 0.002}, {0.0, 0.0},
  };
  ASSERT_EQ(sim.input_log().size(), expected.size());
  for (std::size_t k = 0; k < expected.size(); ++k) {
    EXPECT_TRUE(same_inputs(sim.input_log()[k], expected[k])) << k;
  }

  // Switching logging off keeps the log; switching it back on appends.
  sim.set_input_logging(false);
  EXPECT_FALSE(sim.input_logging());
  sim.advance();
  EXPECT_EQ(sim.input_log().size(), 6u);
  sim.set_input_logging(true);
  sim.advance();
  ASSERT_EQ(sim.input_log().size(), 8u);
  EXPECT_TRUE(same_inputs(sim.input_log()[6], DriveInput{0.05, 0.004}));
}

// Two agents steering at random, logging from step 0.
Simulation logged_pair() {
  SimulationConfig config;
  config.master_seed = 7;
  Simulation sim(config);
  sim.add_agent(rolling_car(wander));
  sim.add_agent(rolling_car(wander, 1.5));
  sim.set_input_logging(true);
  return sim;
}

TEST(Simulation, ReplayOfACopiedLogReproducesTheRun) {
  Simulation sim = logged_pair();
  sim.run(3);
  const std::vector<DriveInput> log = sim.input_log();
  ASSERT_EQ(log.size(), 6u);
  const std::string overall = sim.trajectory_hash();
  const std::vector<std::string> hashes = agent_hashes(sim);
  const std::vector<VehicleState> end = states(sim);

  sim.run(10);
  sim.replay(log);
  EXPECT_EQ(sim.step_count(), 3u);
  EXPECT_EQ(sim.trajectory_hash(), overall);
  EXPECT_EQ(agent_hashes(sim), hashes);
  expect_same_states(states(sim), end);
  // No policy ran, nothing was drawn and nothing logged.
  EXPECT_TRUE(sim.input_log().empty());
  EXPECT_TRUE(sim.input_logging());
  EXPECT_EQ(sim.rng(0).state(), derive_seed(7, 0));
  EXPECT_EQ(sim.rng(1).state(), derive_seed(7, 1));
}

TEST(Simulation, ReplayOfItsOwnLogReplaysItInFull) {
  Simulation sim = logged_pair();
  sim.run(40);
  const std::string overall = sim.trajectory_hash();
  const std::vector<VehicleState> end = states(sim);
  // reset() inside empties input_log() while it is being replayed.
  sim.replay(sim.input_log());
  EXPECT_EQ(sim.step_count(), 40u);
  EXPECT_EQ(sim.trajectory_hash(), overall);
  expect_same_states(states(sim), end);
  EXPECT_TRUE(sim.input_log().empty());
}

TEST(Simulation, TakingTheLogAndResetReleaseItsMemory) {
  Simulation sim = logged_pair();
  sim.run(100);
  const std::vector<DriveInput> copy = sim.input_log();
  std::vector<DriveInput> taken = sim.take_input_log();
  ASSERT_EQ(taken.size(), 200u);
  for (std::size_t k = 0; k < taken.size(); ++k) EXPECT_TRUE(same_inputs(taken[k], copy[k])) << k;
  EXPECT_EQ(sim.input_log().capacity(), 0u);
  // Logging carries on into a new log, which reset frees rather than empties.
  sim.run(2);
  EXPECT_EQ(sim.input_log().size(), 4u);
  EXPECT_TRUE(same_inputs(sim.last_inputs()[1], sim.input_log()[3]));
  sim.reset();
  EXPECT_EQ(sim.input_log().capacity(), 0u);
  EXPECT_TRUE(sim.input_logging());
}

TEST(Simulation, ReplayEdgeCases) {
  // An empty log resets and takes no step.
  Simulation sim = logged_pair();
  sim.run(4);
  sim.replay({});
  EXPECT_EQ(sim.step_count(), 0u);
  EXPECT_EQ(sim.trajectory_hash(), "64b9bc1dafc8c0a5");
  expect_same_states(states(sim),
                     {rolling_car().initial_state, rolling_car({}, 1.5).initial_state});

  // A log of the wrong length is refused before anything changes: no reset.
  sim.run(4);
  const std::string overall = sim.trajectory_hash();
  const std::vector<VehicleState> end = states(sim);
  const std::vector<DriveInput> odd(5);
  EXPECT_EQ(message_of<std::invalid_argument>([&] { sim.replay(odd); }),
            "korvo_sim: input log length is not a multiple of the agent count; it was "
            "recorded from a different scenario");
  EXPECT_EQ(sim.step_count(), 4u);
  EXPECT_EQ(sim.input_log().size(), 8u);
  EXPECT_EQ(sim.trajectory_hash(), overall);
  expect_same_states(states(sim), end);

  // With no agents nothing happens at all, whatever the log holds.
  Simulation empty(SimulationConfig{});
  empty.run(2);
  empty.replay(odd);
  EXPECT_EQ(empty.step_count(), 2u);
}

TEST(Simulation, IndexedAccessorsRefuseAnIndexOutOfRange) {
  Simulation sim(SimulationConfig{});
  const Simulation& view = sim;
  const std::function<void(std::size_t)> accessors[] = {
      [&](std::size_t i) { view.state(i); },
      [&](std::size_t i) { sim.state(i); },
      [&](std::size_t i) { view.diagnostics(i); },
      [&](std::size_t i) { view.model(i); },
      [&](std::size_t i) { sim.rng(i); },
      [&](std::size_t i) { view.agent_trajectory_hash(i); },
  };
  for (int agents = 0; agents < 3; ++agents) {
    for (std::size_t k = 0; k < std::size(accessors); ++k) {
      for (std::size_t i : {sim.agent_count(), sim.agent_count() + 1, SIZE_MAX}) {
        EXPECT_EQ(message_of<std::out_of_range>([&] { accessors[k](i); }),
                  "korvo_sim: agent index out of range")
            << "accessor " << k << " index " << i;
      }
      if (sim.agent_count() > 0) {
        EXPECT_NO_THROW(accessors[k](sim.agent_count() - 1));
      }
    }
    sim.add_agent(AgentSpec{});
  }
}

TEST(Simulation, ResetReturnsToTheStart) {
  Simulation sim = logged_pair();
  const double first_draw = Rng(sim.rng(0)).uniform();
  sim.run(25);
  const std::string first_run = sim.trajectory_hash();
  sim.state(1).pos.x = 100.0;  // edited current state; the initial state stays

  sim.reset();
  EXPECT_EQ(sim.step_count(), 0u);
  EXPECT_TRUE(sim.input_log().empty());
  EXPECT_TRUE(sim.input_logging());
  EXPECT_EQ(sim.trajectory_hash(), "64b9bc1dafc8c0a5");
  expect_same_states(states(sim),
                     {rolling_car().initial_state, rolling_car({}, 1.5).initial_state});
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(is_zero(sim.diagnostics(i))) << i;
    EXPECT_EQ(sim.rng(i).state(), derive_seed(7, i));
  }
  EXPECT_EQ(bits(Rng(sim.rng(0)).uniform()), bits(first_draw));

  // A cached normal spare does not survive a reset either.
  sim.rng(0).normal();
  sim.reset();
  EXPECT_EQ(bits(sim.rng(0).normal()), bits(Rng(derive_seed(7, 0)).normal()));

  // The same policies repeat the same run.
  sim.reset();
  sim.run(25);
  EXPECT_EQ(sim.trajectory_hash(), first_run);
  EXPECT_EQ(sim.input_log().size(), 50u);
}

// An agent joining mid-run would break the flat layout of the log, and with
// it replay; it joins before the first step, or after a reset.
TEST(Simulation, AgentsJoinOnlyBeforeTheFirstStep) {
  Simulation sim = logged_pair();
  sim.run(3);
  const std::string hash = sim.trajectory_hash();
  EXPECT_EQ(message_of<std::logic_error>([&] { sim.add_agent(rolling_car(wander, -2.0)); }),
            "korvo_sim: add_agent after the first step; agents join before the run starts (or "
            "after reset)");
  EXPECT_EQ(sim.agent_count(), 2u);
  EXPECT_EQ(sim.step_count(), 3u);
  EXPECT_EQ(sim.trajectory_hash(), hash);
  EXPECT_EQ(sim.input_log().size(), 6u);

  sim.reset();
  AgentSpec late = rolling_car(wander, -2.0);
  late.initial_state.yaw = 0.5;
  const VehicleState start = late.initial_state;
  EXPECT_EQ(sim.add_agent(std::move(late)), 2u);
  EXPECT_TRUE(same_bits(sim.state(2), start));
  EXPECT_EQ(sim.rng(2).state(), derive_seed(7, 2));
  sim.run(4);
  EXPECT_EQ(sim.input_log().size(), 3u * 4u);
  // The log of a run whose agents all joined before it replays exactly.
  const std::vector<VehicleState> recorded = states(sim);
  const std::string recorded_hash = sim.trajectory_hash();
  sim.replay(sim.input_log());
  EXPECT_EQ(sim.trajectory_hash(), recorded_hash);
  expect_same_states(states(sim), recorded);
}

TEST(Simulation, ThrowingPolicyLeavesTheStepUntaken) {
  Simulation sim(SimulationConfig{});
  bool armed = false;
  sim.add_agent(rolling_car(wander));
  sim.add_agent(rolling_car([&armed](const VehicleState& s, double t, Rng& rng) {
    const DriveInput u = wander(s, t, rng);
    if (armed) throw std::runtime_error("policy failed");
    return u;
  }));
  sim.add_agent(rolling_car(wander));
  sim.set_input_logging(true);
  sim.run(2);

  const std::vector<VehicleState> before = states(sim);
  const std::string hash = sim.trajectory_hash();
  const std::uint64_t streams[] = {sim.rng(0).state(), sim.rng(1).state(), sim.rng(2).state()};
  armed = true;
  EXPECT_EQ(message_of<std::runtime_error>([&] { sim.advance(); }), "policy failed");
  EXPECT_EQ(sim.step_count(), 2u);
  EXPECT_EQ(sim.input_log().size(), 6u);
  EXPECT_EQ(sim.trajectory_hash(), hash);
  expect_same_states(states(sim), before);
  // The policies that ran drew from their streams; the one after did not.
  EXPECT_EQ(sim.rng(0).state(), streams[0] + kIncrement);
  EXPECT_EQ(sim.rng(1).state(), streams[1] + kIncrement);
  EXPECT_EQ(sim.rng(2).state(), streams[2]);

  // Still usable, structural operations included.
  armed = false;
  sim.advance();
  EXPECT_EQ(sim.step_count(), 3u);
  sim.reset();
  EXPECT_EQ(sim.add_agent(AgentSpec{}), 3u);
}

TEST(Simulation, ReferencesOutliveAddedAgentsAndMoves) {
  Simulation sim(SimulationConfig{});
  sim.add_agent(rolling_car(wander));
  const VehicleState& state = sim.state(0);
  VehicleState& editable = sim.state(0);
  const StepDiagnostics& diagnostics = sim.diagnostics(0);
  const VehicleModel& model = sim.model(0);
  Rng& rng = sim.rng(0);
  for (int k = 0; k < 200; ++k) sim.add_agent(rolling_car({}, 1.0 + k));

  sim.run(3);
  EXPECT_EQ(&state, &sim.state(0));
  EXPECT_EQ(&diagnostics, &sim.diagnostics(0));
  EXPECT_EQ(&model, &sim.model(0));
  EXPECT_EQ(&rng, &sim.rng(0));
  EXPECT_EQ(state.pos.y, sim.state(0).pos.y);
  EXPECT_GT(state.pos.x, 0.0);
  EXPECT_EQ(diagnostics.tier, static_cast<int>(Tier::L1_Bicycle));
  editable.pos.y = 3.0;
  EXPECT_EQ(sim.state(0).pos.y, 3.0);

  // A moved simulation carries its agents over without moving them.
  Simulation moved = std::move(sim);
  EXPECT_EQ(&state, &moved.state(0));
  moved.advance();
  EXPECT_EQ(moved.step_count(), 4u);
  EXPECT_EQ(state.pos.x, moved.state(0).pos.x);
}

// Each car steers towards the other's lateral position, read through the
// simulation: a policy sees start-of-step states, so the order in which agents
// were added changes nothing.
TEST(Simulation, PoliciesSeeStartOfStepStates) {
  struct Run {
    std::vector<VehicleState> by_role;  // chaser, then target
  };
  auto run = [](bool chaser_first) {
    Simulation sim(SimulationConfig{});
    const std::size_t chaser = chaser_first ? 0 : 1;
    const std::size_t target = 1 - chaser;
    auto towards = [&sim](std::size_t other) {
      return [&sim, other](const VehicleState& s, double, Rng&) {
        const VehicleState& o = sim.state(other);
        return DriveInput{0.2 * (o.pos.y - s.pos.y), (6.0 - s.vel_body.x) * 4.0};
      };
    };
    std::vector<VehicleState> seen_by_chaser;
    auto chaser_policy = [&, inner = towards(target)](const VehicleState& s, double t, Rng& r) {
      seen_by_chaser.push_back(sim.state(target));
      return inner(s, t, r);
    };
    std::vector<VehicleState> target_at_start;
    if (chaser_first) {
      sim.add_agent(rolling_car(chaser_policy, 0.0));
      sim.add_agent(rolling_car(towards(chaser), 2.0));
    } else {
      sim.add_agent(rolling_car(towards(chaser), 2.0));
      sim.add_agent(rolling_car(chaser_policy, 0.0));
    }
    for (int k = 0; k < 300; ++k) {
      target_at_start.push_back(sim.state(target));
      sim.advance();
    }
    EXPECT_EQ(seen_by_chaser.size(), target_at_start.size());
    for (std::size_t k = 0; k < target_at_start.size(); ++k) {
      EXPECT_TRUE(same_bits(seen_by_chaser[k], target_at_start[k])) << k;
    }
    return Run{{sim.state(chaser), sim.state(target)}};
  };
  const Run a = run(true);
  const Run b = run(false);
  expect_same_states(a.by_role, b.by_role);
  // They did interact: both left their lanes.
  EXPECT_GT(a.by_role[0].pos.y, 0.1);
  EXPECT_LT(a.by_role[1].pos.y, 1.9);
}

// A policy that calls back into its own simulation may read it, but may not
// change its agents, clock or log.
TEST(SimulationReentry, StructuralOperationsAreRefused) {
  struct Case {
    const char* operation;
    std::function<void(Simulation&)> call;
  };
  const Case cases[] = {
      {"add_agent", [](Simulation& s) { s.add_agent(AgentSpec{}); }},
      {"advance", [](Simulation& s) { s.advance(); }},
      {"run", [](Simulation& s) { s.run(0); }},
      {"run_for", [](Simulation& s) { s.run_for(0.001); }},
      {"reset", [](Simulation& s) { s.reset(); }},
      {"replay", [](Simulation& s) { s.replay(s.input_log()); }},
      // Replacing a policy could destroy the one that is running.
      {"set_policy", [](Simulation& s) { s.set_policy(0, wander); }},
      // A policy draws from the stream it is given, never from another.
      {"rng", [](Simulation& s) { s.rng(0).next_u64(); }},
  };
  for (const Case& c : cases) {
    // Either the policy lets the refusal escape from advance(), or it catches
    // it and the step goes on.
    for (const bool policy_catches : {false, true}) {
      SCOPED_TRACE(std::string(c.operation) + (policy_catches ? " caught" : " escaping"));
      SimulationConfig config;
      config.master_seed = 3;
      Simulation sim(config);
      bool armed = false;
      std::string refusal;
      sim.add_agent(rolling_car(wander));
      sim.add_agent(rolling_car([&](const VehicleState& s, double t, Rng& rng) {
        if (armed) {
          if (!policy_catches) c.call(sim);
          refusal = message_of<std::logic_error>([&] { c.call(sim); });
        }
        return wander(s, t, rng);
      }));
      sim.set_input_logging(true);
      sim.run(2);
      const std::vector<VehicleState> before = states(sim);
      const std::string hash = sim.trajectory_hash();

      const std::string expected = std::string("korvo_sim: ") + c.operation +
                                   " cannot be called from a policy while the simulation is "
                                   "advancing";
      armed = true;
      if (policy_catches) {
        sim.advance();
        EXPECT_EQ(refusal, expected);
        EXPECT_EQ(sim.step_count(), 3u);
        EXPECT_EQ(sim.input_log().size(), 6u);
      } else {
        EXPECT_EQ(message_of<std::logic_error>([&] { sim.advance(); }), expected);
        EXPECT_EQ(sim.step_count(), 2u);
        EXPECT_EQ(sim.input_log().size(), 4u);
        EXPECT_EQ(sim.trajectory_hash(), hash);
        expect_same_states(states(sim), before);
      }
      EXPECT_EQ(sim.agent_count(), 2u);

      // Afterwards every operation works again (agents join after a reset).
      armed = false;
      const std::uint64_t steps = sim.step_count();
      sim.advance();
      EXPECT_EQ(sim.step_count(), steps + 1);
      sim.reset();
      c.call(sim);
    }
  }
}

TEST(SimulationReentry, ReadingIsAllowed) {
  Simulation sim(SimulationConfig{});
  int calls = 0;
  sim.add_agent(rolling_car([&](const VehicleState&, double t, Rng&) {
    const Simulation& view = sim;
    EXPECT_EQ(bits(view.time()), bits(t));
    EXPECT_EQ(view.agent_count(), 2u);
    EXPECT_EQ(view.dt(), 0.001);
    EXPECT_EQ(view.state(1).vel_body.x, sim.state(1).vel_body.x);
    EXPECT_EQ(view.diagnostics(1).tier, view.step_count() == 0 ? 0 : 1);
    EXPECT_EQ(view.model(1).tier(), Tier::L1_Bicycle);
    EXPECT_EQ(view.agent_trajectory_hash(1).size(), 16u);
    EXPECT_EQ(view.trajectory_hash().size(), 16u);
    EXPECT_EQ(view.input_log().size(), 2 * view.step_count());
    EXPECT_TRUE(view.input_logging());
    sim.set_input_logging(true);
    ++calls;
    return DriveInput{};
  }));
  sim.add_agent(rolling_car());
  sim.set_input_logging(true);
  sim.run(3);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(sim.step_count(), 3u);
}

// The first step after which an agent's state held a NaN or an infinity is
// remembered per agent, in advance and in replay alike, until reset.
TEST(SimulationDivergence, FirstNonFiniteStepIsKeptPerAgent) {
  Simulation sim(SimulationConfig{});
  sim.add_agent(rolling_car(wander));
  sim.add_agent(rolling_car(wander, 1.0));
  AgentSpec broken = rolling_car();
  broken.initial_state.Fz[3] = std::numeric_limits<double>::infinity();
  sim.add_agent(std::move(broken));
  sim.set_input_logging(true);
  EXPECT_EQ(sim.first_non_finite_step(0), std::nullopt);
  EXPECT_EQ(sim.first_non_finite_step(2), std::optional<std::uint64_t>(0));

  sim.run(5);
  sim.state(1).vel_body.y = std::numeric_limits<double>::quiet_NaN();
  sim.run(3);
  EXPECT_EQ(sim.first_non_finite_step(0), std::nullopt);
  EXPECT_EQ(sim.first_non_finite_step(1), std::optional<std::uint64_t>(6));
  EXPECT_EQ(sim.first_non_finite_step(2), std::optional<std::uint64_t>(0));
  EXPECT_EQ(message_of<std::out_of_range>([&] { (void)sim.first_non_finite_step(3); }),
            "korvo_sim: agent index out of range");

  // Replay starts from the initial states, where only agent 2 is broken (the
  // inputs logged after the edit were computed from a NaN state, so only the
  // five steps before it are replayed).
  sim.replay(std::vector<DriveInput>(sim.input_log().begin(), sim.input_log().begin() + 15));
  EXPECT_EQ(sim.first_non_finite_step(1), std::nullopt);
  EXPECT_EQ(sim.first_non_finite_step(2), std::optional<std::uint64_t>(0));

  // A finite state whose first step overflows: drag on 1e308 m/s.
  Simulation diverging(SimulationConfig{});
  AgentSpec fast = rolling_car();
  fast.initial_state.vel_body.x = 1e308;
  diverging.add_agent(std::move(fast));
  EXPECT_EQ(diverging.first_non_finite_step(0), std::nullopt);
  diverging.replay({DriveInput{}, DriveInput{}});
  EXPECT_EQ(diverging.first_non_finite_step(0), std::optional<std::uint64_t>(1));
  diverging.reset();
  EXPECT_EQ(diverging.first_non_finite_step(0), std::nullopt);
}

// The interrupt check runs at step boundaries, about every
// kInterruptInterval agent-steps; what it throws stops run and replay there
// with every step so far complete and logged.
TEST(SimulationInterrupt, ACheckThatThrowsStopsTheRunAtAStepBoundary) {
  struct Stop {};
  constexpr std::uint64_t kAgents = 3;
  constexpr std::uint64_t kStepsPerCheck = (Simulation::kInterruptInterval + kAgents - 1) / kAgents;
  Simulation sim(SimulationConfig{});
  for (std::uint64_t i = 0; i < kAgents; ++i) {
    sim.add_agent(rolling_car(wander, static_cast<double>(i)));
  }
  sim.set_input_logging(true);
  int checks = 0;
  sim.set_interrupt_check([&] {
    if (++checks == 2) throw Stop{};
  });
  EXPECT_THROW(sim.run(1000000), Stop);
  EXPECT_EQ(sim.step_count(), 2 * kStepsPerCheck);
  EXPECT_EQ(sim.input_log().size(), 2 * kStepsPerCheck * kAgents);

  // The steps taken are a run like any other: the log replays to them.
  const std::string hash = sim.trajectory_hash();
  const std::vector<VehicleState> recorded = states(sim);
  const std::vector<DriveInput> log = sim.input_log();
  sim.set_interrupt_check({});
  sim.replay(log);
  EXPECT_EQ(sim.trajectory_hash(), hash);
  expect_same_states(states(sim), recorded);

  // Replay stops the same way, after whole steps.
  checks = 0;
  sim.set_interrupt_check([&] {
    if (++checks == 1) throw Stop{};
  });
  EXPECT_THROW(sim.replay(log), Stop);
  EXPECT_EQ(sim.step_count(), kStepsPerCheck);

  // Without agents each step counts as one, so an empty fleet stops too.
  Simulation empty(SimulationConfig{});
  empty.set_interrupt_check([] { throw Stop{}; });
  EXPECT_THROW(empty.run(~std::uint64_t{0}), Stop);
  EXPECT_EQ(empty.step_count(), Simulation::kInterruptInterval);
}

}  // namespace
}  // namespace korvo::sim
