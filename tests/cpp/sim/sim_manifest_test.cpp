/*
 * Checks that the manifest a simulation hands out describes its configuration and its progress,
 * and that agent policies can be read and replaced. The tests build agents through one helper that
 * gives them a default step-steer policy, add them to a simulation, optionally step it, then take
 * a manifest and compare it with pinned digests or with the simulation's own accessors. Parameter
 * digests and derived seeds stay fixed through stepping and reset, while the step count and
 * trajectory hashes follow the run. A manifest is held by value, so one taken before a reset can
 * still be compared with one taken after it.
 */
#include <gtest/gtest.h>

#include <string>

#include "korvo/sim/manoeuvres.hpp"
#include "korvo/sim/simulation.hpp"
#include "korvo/version.hpp"
#include "test_util.hpp"

namespace korvo::sim {
namespace {

using test::message_of;

// Reported for an agent that has not been stepped, and also as the combined hash of a simulation
// without agents.
constexpr const char* kFreshHash = "cbf29ce484222325";
// Digest of a default-constructed VehicleParams. Changing a default value or the way parameters
// are digested means recording this again.
constexpr const char* kDefaultDigest = "7babfa471934f533";

AgentSpec named(const char* name, Tier tier, VehicleParams params = {}) {
  AgentSpec spec;
  spec.name = name;
  spec.tier = tier;
  spec.params = params;
  spec.policy = step_steer(StepSteerSpec{});
  return spec;
}

// Reads the digest through a real manifest of a one-agent simulation that is never stepped, so
// only the parameters vary between calls.
std::string digest_of(const VehicleParams& p) {
  Simulation sim(SimulationConfig{});
  sim.add_agent(named("probe", Tier::L0_Kinematic, p));
  return sim.manifest().agents.at(0).params_digest;
}

TEST(SimulationManifest, ParameterDigests) {
  EXPECT_EQ(digest_of(VehicleParams{}), kDefaultDigest);
  VehicleParams measured;
  measured.provenance = Provenance::kMeasured;
  EXPECT_EQ(digest_of(measured), "3db66c35035660f1");

  // -0.0 digests like 0.0; any other change moves the digest, including
  // fields no tier reads and the last value absorbed.
  VehicleParams signed_zero;
  // The two zeros compare equal but differ in the sign bit, so hashing raw bytes would tell them
  // apart. The match also relies on the default preload being zero.
  signed_zero.lsd_preload = -0.0;
  EXPECT_EQ(digest_of(signed_zero), kDefaultDigest);
  VehicleParams unused;
  unused.ixx = 0.021;
  EXPECT_NE(digest_of(unused), kDefaultDigest);
  VehicleParams v_eps;
  v_eps.v_eps = 0.25;
  EXPECT_NE(digest_of(v_eps), kDefaultDigest);
  VehicleParams rear_tyre;
  // The same value goes into the same field of either tyre, so the digests differ only if the
  // position of a value counts as well as the value.
  rear_tyre.tyre_rear.curvature_e = 0.5;
  VehicleParams front_tyre;
  front_tyre.tyre_front.curvature_e = 0.5;
  EXPECT_NE(digest_of(rear_tyre), digest_of(front_tyre));
}

TEST(SimulationManifest, FreshSimulation) {
  SimulationConfig config;
  config.schema_version = "car-schema 3";
  config.master_seed = 99;
  config.integrator = Integrator::kSemiImplicitEuler;
  config.dt = 0.002;
  Simulation empty(config);
  const RunManifest none = empty.manifest();
  EXPECT_TRUE(none.agents.empty());
  EXPECT_TRUE(none.agent_trajectory_hashes.empty());
  EXPECT_EQ(none.trajectory_hash, kFreshHash);
  EXPECT_EQ(none.schema_version, "car-schema 3");
  EXPECT_EQ(none.integrator, "semi_implicit_euler");
  EXPECT_EQ(none.master_seed, 99u);
  EXPECT_EQ(none.dt, 0.002);
  EXPECT_EQ(none.steps, 0u);
  EXPECT_EQ(none.korvo_core_version, kVersion);
  EXPECT_EQ(none.libc_id, "glibc");
  EXPECT_TRUE(none.ground_truth_enabled);

  Simulation one(SimulationConfig{});
  one.add_agent(named("car", Tier::L1_Bicycle));
  const RunManifest m = one.manifest();
  ASSERT_EQ(m.agents.size(), 1u);
  EXPECT_EQ(m.agents[0].name, "car");
  EXPECT_EQ(m.agents[0].tier, "L1_Bicycle");
  EXPECT_EQ(m.agents[0].params_digest, kDefaultDigest);
  // The default master seed is 0, and agent 0 gets the first seed derived from it.
  EXPECT_EQ(m.agents[0].seed, derive_seed(0, 0));
  EXPECT_EQ(m.agent_trajectory_hashes, std::vector<std::string>{kFreshHash});
  // Even with a single unstepped agent, the combined hash is not that agent's own hash: adding an
  // agent moves it away from the fresh value.
  EXPECT_EQ(m.trajectory_hash, "f4ed18ebf16aa5cc");
  EXPECT_EQ(m.integrator, "rk4");
}

TEST(SimulationManifest, FollowsTheRunAndReset) {
  SimulationConfig config;
  config.master_seed = 5;
  Simulation sim(config);
  VehicleParams heavy;
  heavy.mass = 4.0;
  sim.add_agent(named("a", Tier::L1_Bicycle));
  sim.add_agent(named("b", Tier::L0_Kinematic));
  sim.add_agent(named("c", Tier::L1_Bicycle, heavy));
  sim.run(250);

  const RunManifest run = sim.manifest();
  EXPECT_EQ(run.steps, 250u);
  ASSERT_EQ(run.agents.size(), 3u);
  EXPECT_EQ(run.agents[1].tier, "L0_Kinematic");
  // Equal parameters digest alike whatever the name, tier or seed.
  EXPECT_EQ(run.agents[0].params_digest, run.agents[1].params_digest);
  EXPECT_NE(run.agents[0].params_digest, run.agents[2].params_digest);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(run.agents[i].seed, derive_seed(5, i));
    EXPECT_EQ(run.agent_trajectory_hashes[i], sim.agent_trajectory_hash(i));
  }
  EXPECT_EQ(run.trajectory_hash, sim.trajectory_hash());
  EXPECT_NE(run.trajectory_hash, kFreshHash);
  // 250 steps at the default dt of 0.001 s make 0.25 s. The trailing comma in the pattern rules
  // out a longer number such as 0.25000000000000006.
  EXPECT_NE(run.to_json().find("\"duration\": 0.25,"), std::string::npos);

  // Taking a manifest changes nothing in the simulation.
  EXPECT_EQ(sim.manifest().to_json(), run.to_json());
  EXPECT_EQ(sim.step_count(), 250u);

  // Reset rewinds the step count and the hashes but keeps agents, parameters and seeds. The
  // configuration digest must therefore not depend on run progress.
  sim.reset();
  const RunManifest after = sim.manifest();
  EXPECT_EQ(after.steps, 0u);
  EXPECT_EQ(after.configuration_digest(), run.configuration_digest());
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(after.agents[i].params_digest, run.agents[i].params_digest);
    EXPECT_EQ(after.agents[i].seed, run.agents[i].seed);
    EXPECT_EQ(after.agent_trajectory_hashes[i], kFreshHash);
  }
}

TEST(SimulationManifest, SemiImplicitDoubleTrackAgent) {
  SimulationConfig config;
  config.integrator = Integrator::kSemiImplicitEuler;
  Simulation sim(config);
  sim.add_agent(named("l2", Tier::L2_DoubleTrack));
  sim.run(100);
  const RunManifest m = sim.manifest();
  EXPECT_EQ(m.integrator, "semi_implicit_euler");
  ASSERT_EQ(m.agents.size(), 1u);
  EXPECT_EQ(m.agents[0].tier, "L2_DoubleTrack");
  EXPECT_EQ(m.agents[0].params_digest, kDefaultDigest);
  EXPECT_EQ(m.agent_trajectory_hashes[0], sim.agent_trajectory_hash(0));
  EXPECT_NE(m.trajectory_hash, "cbf29ce484222325");
}

TEST(SimulationManifest, ConformanceRunNamesItsAgent) {
  Simulation sim = make_conformance_run(ConformanceSpec{});
  const RunManifest m = sim.manifest();
  ASSERT_EQ(m.agents.size(), 1u);
  EXPECT_EQ(m.agents[0].name, "conformance");
  // This is derive_seed(20260801, 0) in decimal: the manifest lists the derived seed per agent and
  // the master seed separately.
  EXPECT_EQ(m.agents[0].seed, 16284043624936429165ULL);
  EXPECT_EQ(m.master_seed, 20260801u);
}

TEST(SimulationPolicy, ReplacingAndReadingPolicies) {
  Simulation sim(SimulationConfig{});
  sim.add_agent(named("a", Tier::L1_Bicycle));
  EXPECT_TRUE(static_cast<bool>(sim.policy(0)));
  // An empty policy is accepted, and the simulation can still be stepped with it.
  sim.set_policy(0, Policy{});
  EXPECT_FALSE(static_cast<bool>(sim.policy(0)));
  sim.run(10);
  EXPECT_EQ(sim.state(0).steer, 0.0);
  // With one agent, index 1 is the first invalid one. Reading and replacing a policy refuse it
  // with the same exception type and text.
  EXPECT_EQ(message_of<std::out_of_range>([&] { sim.policy(1); }),
            "korvo_sim: agent index out of range");
  EXPECT_EQ(message_of<std::out_of_range>([&] { sim.set_policy(1, Policy{}); }),
            "korvo_sim: agent index out of range");
}

}  // namespace
}  // namespace korvo::sim
