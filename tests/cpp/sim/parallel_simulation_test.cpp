#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "korvo/sim/manoeuvres.hpp"
#include "korvo/sim/simulation.hpp"
#include "korvo/sim/thread_pool.hpp"
#include "test_util.hpp"

namespace korvo::sim {
namespace {

using test::same_bits;

// What a run leaves behind, compared bit for bit.
struct Outcome {
  std::string hash;
  std::vector<std::string> agent_hashes;
  std::vector<VehicleState> states;
  std::vector<StepDiagnostics> diagnostics;
  std::vector<DriveInput> log;
  std::vector<std::optional<std::uint64_t>> non_finite;
};

Outcome outcome_of(const Simulation& sim) {
  Outcome o{sim.trajectory_hash(), {}, {}, {}, sim.input_log(), {}};
  for (std::size_t i = 0; i < sim.agent_count(); ++i) {
    o.agent_hashes.push_back(sim.agent_trajectory_hash(i));
    o.states.push_back(sim.state(i));
    o.diagnostics.push_back(sim.diagnostics(i));
    o.non_finite.push_back(sim.first_non_finite_step(i));
  }
  return o;
}

// Bit-for-bit equality of two diagnostics records, field bytes only: the gap
// after tyre_saturated is padding, which a copy need not carry.
bool same_diagnostics(const StepDiagnostics& a, const StepDiagnostics& b) {
  const auto* pa = reinterpret_cast<const unsigned char*>(&a);
  const auto* pb = reinterpret_cast<const unsigned char*>(&b);
  constexpr std::size_t gap = offsetof(StepDiagnostics, tyre_saturated) + 4 * sizeof(bool);
  constexpr std::size_t rest = offsetof(StepDiagnostics, alpha_front);
  constexpr std::size_t end = offsetof(StepDiagnostics, tier) + sizeof(a.tier);
  return std::memcmp(pa, pb, gap) == 0 && std::memcmp(pa + rest, pb + rest, end - rest) == 0;
}

void expect_same(const Outcome& a, const Outcome& b, const std::string& what) {
  EXPECT_EQ(a.hash, b.hash) << what;
  EXPECT_EQ(a.agent_hashes, b.agent_hashes) << what;
  ASSERT_EQ(a.states.size(), b.states.size());
  for (std::size_t i = 0; i < a.states.size(); ++i) {
    EXPECT_TRUE(same_bits(a.states[i], b.states[i])) << what << ", agent " << i;
    EXPECT_TRUE(same_diagnostics(a.diagnostics[i], b.diagnostics[i])) << what << ", agent " << i;
  }
  ASSERT_EQ(a.log.size(), b.log.size()) << what;
  EXPECT_EQ(std::memcmp(a.log.data(), b.log.data(), a.log.size() * sizeof(DriveInput)), 0) << what;
  EXPECT_EQ(a.non_finite, b.non_finite) << what;
}

// Thirteen agents of every tier under step steer and under a policy drawing
// from its stream, one of them so fast that its state goes non-finite, so
// each part boundary splits agents of different kinds.
Simulation fleet(Integrator integrator) {
  SimulationConfig config;
  config.integrator = integrator;
  config.master_seed = 99;
  config.hash_stride = 3;
  Simulation sim(config);
  const Tier tiers[] = {Tier::L0_Kinematic, Tier::L1_Bicycle, Tier::L2_DoubleTrack};
  for (std::size_t i = 0; i < 13; ++i) {
    AgentSpec spec;
    spec.name = "car" + std::to_string(i);
    spec.tier = tiers[i % 3];
    spec.initial_state.vel_body.x = 2.0 + 0.25 * static_cast<double>(i);
    spec.initial_state.pos.y = static_cast<double>(i);
    // Overflows within its first steps.
    if (i == 7) spec.initial_state.vel_body.x = 1e300;
    if (i % 2 == 0) {
      spec.policy = step_steer(StepSteerSpec{4.0, 0.05 * static_cast<double>(i % 5), 0.05, 4.0});
    } else {
      spec.policy = [](const VehicleState& s, double, Rng& rng) {
        return DriveInput{rng.uniform(-0.3, 0.3), (4.0 - s.vel_body.x) * 3.0};
      };
    }
    sim.add_agent(std::move(spec));
  }
  sim.set_input_logging(true);
  return sim;
}

// The models of one step spread over 2, 3 and 5 parts (more parts than the
// pool has workers, too) give what the calling thread alone gives, for run,
// advance and replay.
TEST(ParallelSimulation, SameBitsForEveryThreadCount) {
  ThreadPool pool(3);
  for (const Integrator integrator : {Integrator::kRK4, Integrator::kSemiImplicitEuler}) {
    Simulation serial = fleet(integrator);
    serial.run(200);
    const Outcome expected = outcome_of(serial);
    ASSERT_TRUE(expected.non_finite[7].has_value());
    const std::vector<DriveInput> log = serial.input_log();
    for (const std::size_t threads : {1u, 2u, 3u, 5u}) {
      const std::string what =
          std::string(to_string(integrator)) + ", " + std::to_string(threads) + " threads";
      Simulation sim = fleet(integrator);
      sim.set_parallel(Parallel{&pool, threads});
      sim.run(150);
      for (int k = 0; k < 50; ++k) sim.advance();
      expect_same(outcome_of(sim), expected, what);
      sim.replay(log);
      Outcome replayed = outcome_of(sim);
      replayed.log = expected.log;  // replay logs nothing
      expect_same(replayed, expected, what + ", replayed");
    }
  }
}

// Two threads run their own simulations over one shared pool at once.
TEST(ParallelSimulation, TwoCallersShareOnePool) {
  ThreadPool pool(2);
  Simulation reference = fleet(Integrator::kRK4);
  reference.run(300);
  const Outcome expected = outcome_of(reference);
  Simulation a = fleet(Integrator::kRK4), b = fleet(Integrator::kRK4);
  a.set_parallel(Parallel{&pool, 3});
  b.set_parallel(Parallel{&pool, 2});
  std::thread other([&] { b.run(300); });
  a.run(300);
  other.join();
  expect_same(outcome_of(a), expected, "first caller");
  expect_same(outcome_of(b), expected, "second caller");
}

}  // namespace
}  // namespace korvo::sim
