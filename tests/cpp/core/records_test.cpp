/*
 * Pins down the small value types and helpers that the models share: the memory layout and
 * defaults of the records, vector arithmetic, clamping, angle wrapping, text names and the reset
 * of diagnostics. The tests are independent of each other and build their own values. Most
 * comparisons are exact, and some go down to the bit pattern, so that a changed sign of zero or a
 * reordered field is noticed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <type_traits>

#include "korvo/conventions.hpp"
#include "korvo/math.hpp"
#include "korvo/state.hpp"
#include "korvo/vehicle_model.hpp"
#include "korvo/version.hpp"
#include "models_internal.hpp"
#include "test_util.hpp"

namespace korvo {
namespace {

using test::bits;

TEST(Records, DefaultStateIsZeroExceptPack) {
  static_assert(std::is_trivially_copyable_v<VehicleState>);
  // Reading the record as a flat array below depends on this: a new field or padding changes the
  // size and stops the build until the expected positions are revisited.
  static_assert(sizeof(VehicleState) == 28 * sizeof(double));
  const VehicleState s;
  const auto* d = reinterpret_cast<const double*>(&s);
  // soc and pack_v are doubles 19 and 20 of the record (1-based).
  for (int i = 0; i < 28; ++i) {
    const double expected = (i == 18) ? 1.0 : (i == 19) ? 11.1 : 0.0;
    // Comparing bits also rejects -0.0, which an ordinary comparison would accept as equal to 0.0.
    EXPECT_EQ(bits(d[i]), bits(expected)) << "double " << i;
  }
  EXPECT_EQ(s.soc, 1.0);
  EXPECT_EQ(s.pack_v, 11.1);
}

TEST(Records, StateAccessors) {
  VehicleState s;
  s.vel_body = {-3.0, 4.0, 12.0};
  // The planar part gives sqrt(9 + 16) = 5; including z would give 13.
  EXPECT_EQ(s.speed(), 5.0);  // z ignored, never negative
  EXPECT_EQ(s.vx(), -3.0);
  EXPECT_EQ(s.vy(), 4.0);
  s.vel_body = {0.0, 1.0, 0.0};
  // With no forward speed a plain vy / vx would divide by zero, so the angle has to come from a
  // two-argument arctangent.
  EXPECT_EQ(s.sideslip(), std::numbers::pi / 2);
  s.yaw_rate() = 0.25;
  EXPECT_EQ(s.rates.z, 0.25);
  // as_const selects the read-only overload; the call above needs the one that returns a writable
  // reference.
  EXPECT_EQ(std::as_const(s).yaw_rate(), 0.25);
}

TEST(Records, DefaultDiagnosticsAndInput) {
  const StepDiagnostics d;
  EXPECT_EQ(d.tier, 0);
  EXPECT_EQ(bits(d.alpha_front), 0u);
  EXPECT_FALSE(d.tyre_saturated[3]);
  const DriveInput u;
  EXPECT_EQ(u.steer_cmd, 0.0);
  EXPECT_EQ(u.accel_cmd, 0.0);
  EXPECT_STREQ(kVersion, "0.2.0");
  EXPECT_EQ(kGravity, 9.80665);
  EXPECT_EQ(kWheelCount, 4u);
}

TEST(Records, VectorOperations) {
  Vec3 a{1.0, 2.0, 3.0};
  const Vec3 b{-2.0, 0.5, 4.0};
  const Vec3 sum = a + b;
  EXPECT_EQ(sum.x, -1.0);
  EXPECT_EQ(sum.z, 7.0);
  const Vec3 diff = a - b;
  EXPECT_EQ(diff.y, 1.5);
  EXPECT_EQ((a * 2.0).z, 6.0);
  EXPECT_EQ((-a).x, -1.0);
  EXPECT_EQ(a.dot(b), (1.0 * -2.0 + 2.0 * 0.5) + 3.0 * 4.0);
  const Vec3 c = a.cross(b);  // right-handed
  EXPECT_EQ(c.x, 2.0 * 4.0 - 3.0 * 0.5);
  EXPECT_EQ(c.y, 3.0 * -2.0 - 1.0 * 4.0);
  EXPECT_EQ(c.z, 1.0 * 0.5 - 2.0 * -2.0);
  EXPECT_EQ((Vec3{3.0, 4.0, 12.0}).norm(), 13.0);
  EXPECT_EQ(a.squared_norm(), 14.0);
  // Adding and subtracting b cancels exactly for these values, so a is back at {1, 2, 3} before
  // doubling.
  a += b;
  a -= b;
  a *= 2.0;
  EXPECT_EQ(a.y, 4.0);
  const Vec2 p = Vec3{3.0, 4.0, 9.0}.xy();
  EXPECT_EQ(p.norm(), 5.0);
  EXPECT_EQ(p.squared_norm(), 25.0);
  EXPECT_EQ(p.cross(Vec2{1.0, 0.0}), -4.0);
  EXPECT_EQ(p.dot(Vec2{1.0, 1.0}), 7.0);
  // Traced through: (3.5, 4.5), then (4.5, 4.5), then (4.5, 3.5), and doubled (9, 7).
  Vec2 q = p + Vec2{1.0, 1.0} - Vec2{0.5, 0.5};
  q += Vec2{1.0, 0.0};
  q -= Vec2{0.0, 1.0};
  q *= 2.0;
  EXPECT_EQ(q.x, 9.0);
  EXPECT_EQ((-q * 0.5).y, -3.5);
}

TEST(Records, ClampCases) {
  const double nan = std::nan("");
  // NaN must come through unchanged, not turn into one of the limits, so a bad value stays visible
  // downstream.
  EXPECT_TRUE(std::isnan(clamp(nan, -1.0, 1.0)));
  struct Case {
    double v, lo, hi, expected;
  };
  const Case cases[] = {
      {2.0, -1.0, 1.0, 1.0}, {-2.0, -1.0, 1.0, -1.0},
      {0.5, -1.0, 1.0, 0.5}, {0.5, 1.0, -1.0, 1.0},  // lo is checked first
      {1.0, -1.0, 1.0, 1.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clamp(c.v, c.lo, c.hi), c.expected) << c.v << " in [" << c.lo << ", " << c.hi << "]";
  }
}

TEST(Records, WrapToPiCases) {
  const double pi = std::numbers::pi;
  EXPECT_NEAR(wrap_to_pi(3.0 * pi / 2.0), -pi / 2.0, 1e-15);
  EXPECT_EQ(wrap_to_pi(pi), std::atan2(std::sin(pi), std::cos(pi)));
  // The double pi lies slightly below the true value, so its sine is a tiny positive number and
  // the result stays at +pi instead of flipping to -pi.
  EXPECT_EQ(wrap_to_pi(pi), pi);
  EXPECT_EQ(wrap_to_pi(-pi), -pi);
  EXPECT_EQ(bits(wrap_to_pi(-0.0)), bits(-0.0));
  const double two_pi = wrap_to_pi(2.0 * pi);
  // The double 2 pi also falls just short of a full turn, which leaves a tiny negative angle, not
  // zero.
  EXPECT_LT(two_pi, 0.0);
  EXPECT_GT(two_pi, -1e-15);
  EXPECT_NEAR(wrap_to_pi(7.0), 7.0 - 2.0 * pi, 1e-15);
}

TEST(Records, TextForms) {
  EXPECT_STREQ(to_string(Tier::L0_Kinematic), "L0_Kinematic");
  EXPECT_STREQ(to_string(Tier::L1_Bicycle), "L1_Bicycle");
  EXPECT_STREQ(to_string(Tier::L2_DoubleTrack), "L2_DoubleTrack");
  EXPECT_STREQ(to_string(Tier::L3_Extended), "L3_Extended");
  EXPECT_STREQ(to_string(static_cast<Tier>(7)), "unknown");
  EXPECT_STREQ(to_string(static_cast<Tier>(-1)), "unknown");
  EXPECT_STREQ(to_string(Integrator::kRK4), "rk4");
  EXPECT_STREQ(to_string(Integrator::kSemiImplicitEuler), "semi_implicit_euler");
  EXPECT_STREQ(to_string(static_cast<Integrator>(7)), "unknown");
}

TEST(Records, ResetDiagnosticsMarksEverythingUnrepresentable) {
  StepDiagnostics d;
  // Start from set flags, since a default record already has them false and would hide a reset
  // that skips them.
  d.tyre_saturated = {true, true, true, true};
  d.steer_saturated = d.accel_saturated = d.speed_saturated = d.esc_saturated = true;
  internal::reset_diagnostics(d, Tier::L2_DoubleTrack);
  for (std::size_t i = 0; i < kWheelCount; ++i) {
    EXPECT_TRUE(std::isnan(d.alpha[i]) && std::isnan(d.kappa[i]) && std::isnan(d.fx[i]) &&
                std::isnan(d.fy[i]) && std::isnan(d.fz[i]));
    EXPECT_FALSE(d.tyre_saturated[i]);
  }
  for (double v :
       {d.alpha_front, d.alpha_rear, d.fy_front, d.fy_rear, d.fz_front, d.fz_rear, d.ax, d.ay,
        d.load_transfer_long, d.load_transfer_lat, d.drive_torque, d.pack_current}) {
    // NaN rather than zero marks a quantity as not provided, so it can't be mistaken for a real
    // reading of 0; a model has to fill in what it computes after the reset.
    EXPECT_TRUE(std::isnan(v));
  }
  EXPECT_FALSE(d.steer_saturated || d.accel_saturated || d.speed_saturated || d.esc_saturated);
  EXPECT_EQ(d.tier, 2);
}

}  // namespace
}  // namespace korvo
