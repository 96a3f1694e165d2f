/*
 * Pins down the contract of the vehicle model factory, the integration schemes and the stepping
 * shared by three tiers. The factory tests compare the throwing and the non-throwing way of
 * creating a model, the integrator tests drive the schemes directly with small hand-solvable
 * derivatives, and the parameterised tests step real models built for a tier and integrator pair.
 * A step changes the caller's VehicleState in place, so two runs are compared by starting from
 * equal states and feeding equal inputs. Most comparisons are on bits, so even a change in
 * rounding order fails them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <tuple>

#include "korvo/integrator.hpp"
#include "korvo/vehicle_model.hpp"
#include "test_util.hpp"

namespace korvo {
namespace {

using test::bits;
using test::same_bits;

// Turns the exception into text so that a case can compare it. The sentinel matches none of the
// expected messages, so a create that wrongly succeeds fails as a text mismatch. An exception type
// not derived from std::invalid_argument passes through and fails the test.
std::string create_error(Tier tier, const VehicleParams& p) {
  try {
    VehicleModel::create(tier, p, Integrator::kRK4);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "<no exception>";
}

TEST(Factory, RefusalsCarryTheReason) {
  VehicleParams bad;
  bad.mass = 0.0;
  struct Case {
    Tier tier;
    VehicleParams params;
    const char* message;
  };
  const Case cases[] = {
      {Tier::L3_Extended, VehicleParams{},
       "Tier L3_Extended is not implemented yet (CORE-16, P4)."},
      // The tier is checked before the parameters.
      {Tier::L3_Extended, bad, "Tier L3_Extended is not implemented yet (CORE-16, P4)."},
      {static_cast<Tier>(4), VehicleParams{}, "Unknown tier."},
      {static_cast<Tier>(-1), bad, "Unknown tier."},
      // L0 never reads the mass but is refused all the same.
      {Tier::L0_Kinematic, bad, "mass must be positive [kg]"},
      {Tier::L1_Bicycle, bad, "mass must be positive [kg]"},
      {Tier::L2_DoubleTrack, bad, "mass must be positive [kg]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(create_error(c.tier, c.params), c.message) << static_cast<int>(c.tier);
    // Preset to a non-null text, so a try_create that refuses without writing the reason is caught
    // by the comparison below.
    const char* reason = "stale";
    EXPECT_EQ(VehicleModel::try_create(c.tier, c.params, Integrator::kRK4, &reason), nullptr);
    EXPECT_STREQ(reason, c.message);
    // The reason pointer is optional: the refusal must come back as nullptr without writing
    // through it.
    EXPECT_EQ(VehicleModel::try_create(c.tier, c.params, Integrator::kRK4, nullptr), nullptr);
  }
}

TEST(Factory, SuccessClearsAStaleReasonAndCopiesTheParameters) {
  VehicleParams p;
  p.mass = 4.25;
  const char* reason = "stale";
  auto model =
      VehicleModel::try_create(Tier::L1_Bicycle, p, Integrator::kSemiImplicitEuler, &reason);
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(reason, nullptr);
  p.mass = 9.0;  // the model keeps its own copy
  EXPECT_EQ(model->params().mass, 4.25);
  EXPECT_EQ(model->integrator(), Integrator::kSemiImplicitEuler);

  struct Case {
    Tier tier;
    std::size_t dimension;
  };
  for (const Case c :
       {Case{Tier::L0_Kinematic, 4}, Case{Tier::L1_Bicycle, 6}, Case{Tier::L2_DoubleTrack, 13}}) {
    auto m = VehicleModel::create(c.tier, VehicleParams{}, Integrator::kRK4);
    EXPECT_EQ(m->tier(), c.tier);
    EXPECT_EQ(m->state_dimension(), c.dimension);
    EXPECT_EQ(m->integrator(), Integrator::kRK4);
  }
  // An integrator value outside the enumeration is kept and integrates as RK4.
  for (Tier tier : {Tier::L1_Bicycle, Tier::L2_DoubleTrack}) {
    auto odd = VehicleModel::create(tier, VehicleParams{}, static_cast<Integrator>(5));
    auto rk4 = VehicleModel::create(tier, VehicleParams{}, Integrator::kRK4);
    // The control: if semi-implicit gave the same bits as RK4 for this input, the match between
    // odd and rk4 would not show which scheme ran.
    auto semi = VehicleModel::create(tier, VehicleParams{}, Integrator::kSemiImplicitEuler);
    VehicleState a, b, c;
    a.vel_body.x = b.vel_body.x = c.vel_body.x = 3.0;
    const DriveInput u{0.1, 1.0};
    odd->step(a, u, 0.01, nullptr);
    rk4->step(b, u, 0.01, nullptr);
    semi->step(c, u, 0.01, nullptr);
    EXPECT_TRUE(same_bits(a, b)) << to_string(tier);
    EXPECT_FALSE(same_bits(a, c)) << to_string(tier);
  }
}

// A derivative that ignores its argument: exactness of both schemes as written.
TEST(Integrators, ConstantDerivative) {
  const StateVec<3> c{1.5, -0.3, 7.0};
  const StateVec<3> y0{0.1, 2.0, -4.0};
  const double dt = 0.001;
  int calls = 0;
  // Counts evaluations, so the test fixes the cost of a step as well as its result: two for
  // semi-implicit, four for RK4.
  const auto f = [&](const StateVec<3>&) {
    ++calls;
    return c;
  };
  StateVec<3> y = y0;
  // The 1 is the number of leading velocity-like entries; the entries after it are advanced in the
  // second half of the semi-implicit step.
  integrate(Integrator::kSemiImplicitEuler, y, dt, 1, f);
  EXPECT_EQ(calls, 2);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(bits(y[i]), bits(y0[i] + dt * c[i]));

  calls = 0;
  y = y0;
  integrate(Integrator::kRK4, y, dt, 1, f);
  EXPECT_EQ(calls, 4);
  for (std::size_t i = 0; i < 3; ++i) {
    // Grouped exactly as the scheme adds its four slopes. The sum is 6c on paper, but simplifying
    // it to dt * c could round differently and break the bit comparison.
    EXPECT_EQ(bits(y[i]), bits(y0[i] + (dt / 6.0) * (((c[i] + 2.0 * c[i]) + 2.0 * c[i]) + c[i])));
  }
}

// The semi-implicit scheme moves positions with the derivative taken at the
// updated velocities; RK4 is exact on a cubic in time.
TEST(Integrators, SchemesOnPolynomials) {
  // y0' = 1 (velocity-like), y1' = y0 (position-like).
  const auto f = [](const StateVec<2>& q) { return StateVec<2>{1.0, q[0]}; };
  StateVec<2> y{0.0, 0.0};
  integrate_semi_implicit(y, 0.5, 1, f);
  EXPECT_EQ(y[0], 0.5);
  EXPECT_EQ(y[1], 0.25);  // 0.5 * updated velocity, not 0.5 * 0

  // y' = (1, 2t, 3t^2) with t carried as y[0]: y1 = t^2, y2 = t^3.
  const auto cubic = [](const StateVec<3>& q) {
    return StateVec<3>{1.0, 2.0 * q[0], 3.0 * q[0] * q[0]};
  };
  // Two steps of 0.5 reach t = 1, where t^2 and t^3 are both 1. For the cubic, the first step adds
  // 0.5 / 6 * (0 + 4 * 0.1875 + 0.75) = 0.125, which is 0.5^3. The check allows a few roundings
  // because dt / 6 is inexact.
  StateVec<3> z{0.0, 0.0, 0.0};
  integrate_rk4(z, 0.5, cubic);
  integrate_rk4(z, 0.5, cubic);
  EXPECT_DOUBLE_EQ(z[1], 1.0);
  EXPECT_DOUBLE_EQ(z[2], 1.0);
}

// A separate position-rate function serves the semi-implicit scheme's second
// evaluation alone: its velocity entries are never read, RK4 never calls it,
// and the result is the one a full derivative gives.
TEST(Integrators, PositionRatesServeOnlyTheSecondSemiImplicitEvaluation) {
  const auto f = [](const StateVec<3>& q) {
    return StateVec<3>{q[1] - 1.0, 0.5 * q[0], q[0] + q[1]};
  };
  int position_calls = 0;
  const auto f_pos = [&](const StateVec<3>& q) {
    ++position_calls;
    const StateVec<3> d = f(q);
    // NaN poisons the velocity entry: if the scheme read it, the NaN would spread into split and
    // the bits would no longer match full.
    return StateVec<3>{std::nan(""), d[1], d[2]};
  };
  const StateVec<3> y0{0.3, -1.2, 2.0};
  StateVec<3> full = y0;
  StateVec<3> split = y0;
  integrate(Integrator::kSemiImplicitEuler, full, 0.01, 1, f);
  integrate(Integrator::kSemiImplicitEuler, split, 0.01, 1, f, f_pos);
  EXPECT_EQ(position_calls, 1);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(bits(split[i]), bits(full[i])) << i;

  full = y0;
  split = y0;
  integrate(Integrator::kRK4, full, 0.01, 1, f);
  integrate(Integrator::kRK4, split, 0.01, 1, f, f_pos);
  // The counter is not reset after the semi-implicit run, so a count still at 1 means RK4 added no
  // call.
  EXPECT_EQ(position_calls, 1);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(bits(split[i]), bits(full[i])) << i;
}

// Checks every tier and integrator must pass.
class EveryModel : public ::testing::TestWithParam<std::tuple<Tier, Integrator>> {
 protected:
  std::unique_ptr<VehicleModel> model() const {
    return VehicleModel::create(std::get<0>(GetParam()), VehicleParams{}, std::get<1>(GetParam()));
  }
};

TEST_P(EveryModel, RestStaysAtRest) {
  auto m = model();
  VehicleState s;
  const VehicleState start = s;
  for (int i = 0; i < 100; ++i) m->step(s, DriveInput{}, 0.001, nullptr);
  EXPECT_EQ(s.pos.x, 0.0);
  EXPECT_EQ(s.pos.y, 0.0);
  EXPECT_EQ(s.yaw, 0.0);
  EXPECT_EQ(s.speed(), 0.0);
  EXPECT_EQ(s.rates.z, 0.0);
  EXPECT_EQ(s.soc, start.soc);
}

TEST_P(EveryModel, DiagnosticsDoNotChangeTheTrajectory) {
  auto m = model();
  VehicleState a, b;
  a.vel_body.x = b.vel_body.x = 4.0;
  StepDiagnostics d;
  for (int i = 0; i < 500; ++i) {
    // Steering starts after step 100, and the second command switches between 3 and -2 every 25
    // steps, so the two runs are compared through straight running, turning and both signs of
    // demand.
    const DriveInput u{(i > 100) ? 0.3 : 0.0, (i % 50 < 25) ? 3.0 : -2.0};
    m->step(a, u, 0.002, &d);
    m->step(b, u, 0.002, nullptr);
    // Stops at the first difference, since later steps would only carry it on.
    ASSERT_TRUE(same_bits(a, b)) << "step " << i;
  }
  // Shows that the diagnostics were really filled, without which the comparison above would prove
  // little.
  EXPECT_EQ(d.tier, static_cast<int>(std::get<0>(GetParam())));
}

// With dt = 0 nothing is integrated, yet the step still clears vel_body.z, rates.x and rates.y and
// wraps the yaw: 7.0 becomes about 0.717.
TEST_P(EveryModel, ZeroStepStillWritesBack) {
  auto m = model();
  VehicleState s;
  s.vel_body = {2.0, 0.0, 5.0};
  s.rates = {1.0, 2.0, 0.0};
  s.yaw = 7.0;
  s.steer_rate = 0.0;
  m->step(s, DriveInput{0.2, 0.0}, 0.0, nullptr);
  EXPECT_EQ(s.vel_body.z, 0.0);
  EXPECT_EQ(s.rates.x, 0.0);
  EXPECT_EQ(s.rates.y, 0.0);
  EXPECT_NEAR(s.yaw, 7.0 - 2.0 * M_PI, 1e-12);
}

// Both calls go through one model object, so anything it remembered from the first step would show
// up in the second.
TEST_P(EveryModel, SameStateTwiceGivesSameResult) {
  auto m = model();
  VehicleState s;
  s.vel_body.x = 6.0;
  s.rates.z = 0.4;
  VehicleState a = s, b = s;
  m->step(a, DriveInput{0.1, 1.0}, 0.001, nullptr);
  m->step(b, DriveInput{0.1, 1.0}, 0.001, nullptr);
  EXPECT_TRUE(same_bits(a, b));
}

// GoogleTest accepts only letters, digits and underscores in these names and needs them unique,
// hence the underscore as the joiner.
std::string model_name(const ::testing::TestParamInfo<EveryModel::ParamType>& info) {
  return std::string(to_string(std::get<0>(info.param))) + "_" + to_string(std::get<1>(info.param));
}

// Three tiers times two integrators give six runs of each EveryModel test. The order of the two
// value lists must follow the tuple in EveryModel. A tier added here must also be one that create
// accepts with default parameters.
INSTANTIATE_TEST_SUITE_P(Tiers, EveryModel,
                         ::testing::Combine(::testing::Values(Tier::L0_Kinematic, Tier::L1_Bicycle,
                                                              Tier::L2_DoubleTrack),
                                            ::testing::Values(Integrator::kRK4,
                                                              Integrator::kSemiImplicitEuler)),
                         model_name);

}  // namespace
}  // namespace korvo
