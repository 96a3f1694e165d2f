#include <gnu/libc-version.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "korvo/sim/manoeuvres.hpp"
#include "korvo/sim/rng.hpp"
#include "korvo/sim/simulation.hpp"
#include "test_util.hpp"

namespace korvo::sim {
namespace {

using test::bits;
using test::message_of;

TEST(Manoeuvres, HoldSpeedIsProportionalToTheSpeedError) {
  struct Case {
    double vx;
    double expected;
  };
  // Target 5.0 m/s, gain 4.0 1/s; above the target it brakes.
  const Case cases[] = {{3.0, 8.0}, {5.0, 0.0}, {6.0, -4.0}, {-1.0, 24.0}};
  for (const Case& c : cases) {
    VehicleState s;
    s.vel_body.x = c.vx;
    s.vel_body.y = 2.0;  // only the longitudinal velocity counts
    EXPECT_EQ(hold_speed(s, 5.0, 4.0), c.expected) << c.vx;
  }
}

TEST(Manoeuvres, StepSteerSwitchesAtItsStepTime) {
  StepSteerSpec spec;
  const Policy policy = step_steer(spec);
  // The policy keeps its own copy.
  spec.steer = 0.3;
  spec.t_step = 0.0;

  VehicleState s;
  s.vel_body.x = 4.5;
  Rng rng(1);
  struct Case {
    double t;
    double steer;
  };
  const Case cases[] = {
      {0.0, 0.0},
      {0.999, 0.0},
      {1.0, 0.1},
      {7.0, 0.1},
      {std::numeric_limits<double>::quiet_NaN(), 0.0},
  };
  for (const Case& c : cases) {
    const DriveInput u = policy(s, c.t, rng);
    EXPECT_EQ(bits(u.steer_cmd), bits(c.steer)) << c.t;
    EXPECT_EQ(u.accel_cmd, 2.0) << c.t;
  }
  // Nothing is drawn from the stream.
  EXPECT_EQ(rng.state(), 1u);
}

TEST(Conformance, ScenarioFollowsTheSpec) {
  const ConformanceSpec defaults;
  Simulation sim = make_conformance_run(defaults);
  EXPECT_EQ(sim.agent_count(), 1u);
  EXPECT_EQ(sim.step_count(), 0u);
  EXPECT_EQ(sim.dt(), 0.001);
  EXPECT_EQ(sim.model(0).tier(), Tier::L1_Bicycle);
  EXPECT_EQ(sim.model(0).integrator(), Integrator::kRK4);
  EXPECT_EQ(sim.rng(0).state(), 0xe1fc8b667b4cd66dULL);
  VehicleState start;
  start.vel_body.x = 5.0;
  EXPECT_TRUE(test::same_bits(sim.state(0), start));

  // Every step is hashed, and the first steered step is step 1000, which
  // starts at exactly 1.0 s.
  sim.set_input_logging(true);
  sim.advance();
  EXPECT_NE(sim.agent_trajectory_hash(0), "cbf29ce484222325");
  sim.run_for(defaults.duration - 0.001);
  EXPECT_EQ(sim.step_count(), 5000u);
  const std::vector<DriveInput>& log = sim.input_log();
  ASSERT_EQ(log.size(), 5000u);
  EXPECT_EQ(log[999].steer_cmd, 0.0);
  EXPECT_EQ(log[1000].steer_cmd, 0.1);

  ConformanceSpec other;
  other.integrator = Integrator::kSemiImplicitEuler;
  other.dt = 0.002;
  other.seed = 7;
  other.initial_speed = 3.0;
  other.tier = Tier::L0_Kinematic;
  Simulation custom = make_conformance_run(other);
  EXPECT_EQ(custom.dt(), 0.002);
  EXPECT_EQ(custom.model(0).tier(), Tier::L0_Kinematic);
  EXPECT_EQ(custom.model(0).integrator(), Integrator::kSemiImplicitEuler);
  EXPECT_EQ(custom.rng(0).state(), derive_seed(7, 0));
  EXPECT_EQ(custom.state(0).vel_body.x, 3.0);
  // The target stays 5.0 m/s whatever the initial speed.
  custom.set_input_logging(true);
  custom.advance();
  EXPECT_EQ(custom.input_log()[0].accel_cmd, 8.0);
}

TEST(Conformance, RefusedConfigurations) {
  ConformanceSpec l3;
  l3.tier = Tier::L3_Extended;
  EXPECT_EQ(message_of<std::invalid_argument>([&] { make_conformance_run(l3); }),
            "Tier L3_Extended is not implemented yet (CORE-16, P4).");
  ConformanceSpec no_step;
  no_step.dt = 0.0;
  EXPECT_EQ(message_of<std::invalid_argument>([&] { make_conformance_run(no_step); }),
            "korvo_sim: dt must be positive [s]");
}

// The tiers the conformance run is checked for.
constexpr Tier kConformanceTiers[] = {
    Tier::L0_Kinematic,
    Tier::L1_Bicycle,
    Tier::L2_DoubleTrack,
};
constexpr Integrator kIntegrators[] = {Integrator::kRK4, Integrator::kSemiImplicitEuler};

// The canonical run is reproducible every way it can be repeated: a new run,
// a reset run, a replay of its logged inputs, and a run from another master
// seed (the step-steer policy draws nothing).
TEST(Conformance, TrajectoryHashIsReproducible) {
  std::set<std::string> distinct;
  for (const Tier tier : kConformanceTiers) {
    for (const Integrator integrator : kIntegrators) {
      SCOPED_TRACE(std::string(to_string(tier)) + " " + to_string(integrator));
      ConformanceSpec spec;
      spec.tier = tier;
      spec.integrator = integrator;

      Simulation sim = make_conformance_run(spec);
      sim.set_input_logging(true);
      sim.run_for(spec.duration);
      ASSERT_EQ(sim.step_count(), 5000u);
      const std::string hash = sim.trajectory_hash();
      const VehicleState end = sim.state(0);
      const std::vector<DriveInput> log = sim.input_log();

      Simulation again = make_conformance_run(spec);
      again.run_for(spec.duration);
      EXPECT_EQ(again.trajectory_hash(), hash);

      sim.reset();
      sim.run_for(spec.duration);
      EXPECT_EQ(sim.trajectory_hash(), hash);

      sim.replay(log);
      EXPECT_EQ(sim.step_count(), 5000u);
      EXPECT_EQ(sim.trajectory_hash(), hash);
      EXPECT_TRUE(test::same_bits(sim.state(0), end));

      spec.seed = 1;
      Simulation reseeded = make_conformance_run(spec);
      reseeded.run_for(spec.duration);
      EXPECT_NE(reseeded.rng(0).state(), derive_seed(ConformanceSpec{}.seed, 0));
      EXPECT_EQ(reseeded.trajectory_hash(), hash);

      distinct.insert(hash);
    }
  }
  // Every tier and integrator gives its own trajectory.
  EXPECT_EQ(distinct.size(), std::size(kConformanceTiers) * std::size(kIntegrators));
}

// The canonical hashes as this build computes them on the platform they were
// recorded on (glibc 2.36, x86_64). Any change of evaluation order anywhere
// on the step path moves them; a different C library may legitimately too,
// which is why other platforms skip the comparison.
TEST(Conformance, ReferenceHashesOnTheRecordedPlatform) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "reference hashes were recorded on x86_64";
#endif
  if (std::string(gnu_get_libc_version()) != "2.36") {
    GTEST_SKIP() << "reference hashes were recorded with glibc 2.36, this is "
                 << gnu_get_libc_version();
  }
  struct Reference {
    Tier tier;
    Integrator integrator;
    const char* hash;
  };
  const Reference references[] = {
      {Tier::L0_Kinematic, Integrator::kRK4, "cf6aba9e280a24b9"},
      {Tier::L0_Kinematic, Integrator::kSemiImplicitEuler, "4cb3269ec5ba7ac3"},
      {Tier::L1_Bicycle, Integrator::kRK4, "0d8f69a1e3b58038"},
      {Tier::L1_Bicycle, Integrator::kSemiImplicitEuler, "2649495a464deb0b"},
      {Tier::L2_DoubleTrack, Integrator::kRK4, "1bbccc8a6af12ae0"},
      {Tier::L2_DoubleTrack, Integrator::kSemiImplicitEuler, "893d57a524b12892"},
  };
  for (const Reference& r : references) {
    ConformanceSpec spec;
    spec.tier = r.tier;
    spec.integrator = r.integrator;
    Simulation sim = make_conformance_run(spec);
    sim.run_for(spec.duration);
    EXPECT_EQ(sim.trajectory_hash(), r.hash) << to_string(r.tier) << " " << to_string(r.integrator);
  }
}

}  // namespace
}  // namespace korvo::sim
