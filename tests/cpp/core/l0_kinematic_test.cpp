/*
 * Checks the kinematic tier of the vehicle model through its step call. Each test builds a model
 * with default parameters, prepares a VehicleState, steps it in place and compares the state or
 * the diagnostics with values worked out by hand. The expected numbers (steer 0.4, acceleration 8
 * and -12, speed 20, lengths 0.16 and 0.32) rest on those defaults and must change with them. Bit
 * comparisons are used where the exact result or the sign of zero matters, tolerances where
 * rounding builds up.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "korvo/vehicle_model.hpp"
#include "test_util.hpp"

namespace korvo {
namespace {

using test::bits;

std::unique_ptr<VehicleModel> l0(Integrator i = Integrator::kRK4) {
  return VehicleModel::create(Tier::L0_Kinematic, VehicleParams{}, i);
}

TEST(L0Kinematic, SaturationFlags) {
  struct Case {
    const char* what;
    double vx;
    DriveInput u;
    double steer;
    double ax;
    bool steer_sat, accel_sat, speed_sat;
  };
  // Clipping to the range comes before the speed limit, and each sets its own flag: at 20 m/s a
  // command of 50 is first clipped, then cut to 0, so both are raised. A value exactly at a bound
  // raises none.
  const Case cases[] = {
      {"steer beyond range", 1.0, {1.0, 0.0}, 0.4, 0.0, true, false, false},
      {"steer at the bound", 1.0, {-0.4, 0.0}, -0.4, 0.0, false, false, false},
      {"accel clipped", 1.0, {0.0, 100.0}, 0.0, 8.0, false, true, false},
      {"brake clipped", 1.0, {0.0, -100.0}, 0.0, -12.0, false, true, false},
      {"at v_max accelerating", 20.0, {0.0, 2.0}, 0.0, 0.0, false, false, true},
      {"at v_max, clipped and limited", 20.0, {0.0, 50.0}, 0.0, 0.0, false, true, true},
      {"at v_max braking", 20.0, {0.0, -2.0}, 0.0, -2.0, false, false, false},
      {"reversing at -v_max braking", -20.0, {0.0, -2.0}, 0.0, 0.0, false, false, true},
      {"reversing at -v_max accelerating", -20.0, {0.0, 2.0}, 0.0, 2.0, false, false, false},
  };
  for (const Case& c : cases) {
    auto m = l0();
    VehicleState s;
    s.vel_body.x = c.vx;
    StepDiagnostics d;
    m->step(s, c.u, 0.001, &d);
    EXPECT_EQ(s.steer, c.steer) << c.what;
    EXPECT_EQ(d.ax, c.ax) << c.what;
    EXPECT_EQ(d.steer_saturated, c.steer_sat) << c.what;
    EXPECT_EQ(d.accel_saturated, c.accel_sat) << c.what;
    EXPECT_EQ(d.speed_saturated, c.speed_sat) << c.what;
  }
}

TEST(L0Kinematic, NegativeZeroVxMeansReversing) {
  auto m = l0();
  VehicleState s;
  // The speed is the length of (vx, vy), here 3, and takes its sign from vx. A test such as vx < 0
  // would miss -0.0 and give +3.
  s.vel_body = {-0.0, 3.0, 0.0};
  m->step(s, DriveInput{}, 0.0, nullptr);
  EXPECT_EQ(s.vel_body.x, -3.0);
  EXPECT_EQ(bits(s.vel_body.y), bits(-0.0));  // v * sin(0) with v = -3
  m->step(s, DriveInput{}, 0.1, nullptr);
  EXPECT_NEAR(s.pos.x, -0.3, 1e-15);
}

TEST(L0Kinematic, ZeroStepRewritesDerivedFields) {
  auto m = l0();
  VehicleState s;
  // The 3-4-5 triangle gives a speed of exactly 5, which the step turns to the slip angle beta
  // that belongs to the new steer, even when dt is 0.
  s.vel_body = {3.0, 4.0, 1.0};
  s.rates = {0.5, 0.5, 9.0};
  s.steer_rate = 2.0;
  s.yaw = 7.0;
  m->step(s, DriveInput{0.2, 0.0}, 0.0, nullptr);
  const double beta = std::atan2(0.16 * std::tan(0.2), 0.32);
  EXPECT_EQ(bits(s.vel_body.x), bits(5.0 * std::cos(beta)));
  EXPECT_EQ(bits(s.vel_body.y), bits(5.0 * std::sin(beta)));
  EXPECT_EQ(s.vel_body.z, 0.0);
  // The brackets and the multiplication by 1.0 / 0.32 fix the rounding; an equal formula in
  // another order could differ in the last bit.
  EXPECT_EQ(bits(s.rates.z), bits(((5.0 * std::cos(beta)) * std::tan(0.2)) * (1.0 / 0.32)));
  EXPECT_EQ(s.rates.x, 0.0);
  EXPECT_EQ(s.steer, 0.2);
  EXPECT_EQ(s.steer_rate, 0.0);
  EXPECT_EQ(bits(s.yaw), bits(wrap_to_pi(7.0)));
}

TEST(L0Kinematic, UntouchedFieldsKeepTheirBits) {
  for (Integrator i : {Integrator::kRK4, Integrator::kSemiImplicitEuler}) {
    auto m = l0(i);
    VehicleState s;
    s.pos.z = -0.0;
    s.pitch = 0.125;
    // Values are compared as bits because NaN never equals itself and -0.0 equals 0.0. The odd soc
    // and pack_v show that this tier does not clamp them either.
    s.roll = std::nan("7");
    s.soc = 1.7;
    s.pack_v = -3.0;
    s.omega_w = {1, 2, 3, 4};
    s.Fz = {5, 6, 7, 8};
    s.alpha_lag = {-0.0, 0.1, 0.2, 0.3};
    s.vel_body.x = 5.0;
    const VehicleState before = s;
    m->step(s, DriveInput{0.3, 2.0}, 0.01, nullptr);
    EXPECT_EQ(bits(s.pos.z), bits(before.pos.z));
    EXPECT_EQ(bits(s.pitch), bits(before.pitch));
    EXPECT_EQ(bits(s.roll), bits(before.roll));
    EXPECT_EQ(bits(s.soc), bits(before.soc));
    EXPECT_EQ(bits(s.pack_v), bits(before.pack_v));
    for (int w = 0; w < 4; ++w) {
      EXPECT_EQ(bits(s.omega_w[w]), bits(before.omega_w[w]));
      EXPECT_EQ(bits(s.Fz[w]), bits(before.Fz[w]));
      EXPECT_EQ(bits(s.alpha_lag[w]), bits(before.alpha_lag[w]));
    }
  }
}

TEST(L0Kinematic, DiagnosticsMarkWhatL0CannotRepresent) {
  auto m = l0();
  VehicleState s;
  s.vel_body.x = 4.0;
  StepDiagnostics d;
  // Set beforehand so that the checks below prove the step clears these flags rather than leaving
  // them alone.
  d.tyre_saturated = {true, true, true, true};
  d.esc_saturated = true;
  m->step(s, DriveInput{0.2, 1.0}, 0.001, &d);
  EXPECT_EQ(d.tier, 0);
  for (double v : {d.alpha_front, d.alpha_rear, d.fy_front, d.fy_rear, d.fz_front, d.fz_rear,
                   d.load_transfer_long, d.load_transfer_lat, d.drive_torque, d.pack_current}) {
    EXPECT_TRUE(std::isnan(v));
  }
  for (int w = 0; w < 4; ++w) {
    EXPECT_TRUE(std::isnan(d.alpha[w]) && std::isnan(d.kappa[w]) && std::isnan(d.fx[w]) &&
                std::isnan(d.fy[w]) && std::isnan(d.fz[w]));
    EXPECT_FALSE(d.tyre_saturated[w]);
  }
  EXPECT_FALSE(d.esc_saturated);
  EXPECT_EQ(d.ax, 1.0);
  EXPECT_NEAR(d.ay, s.speed() * s.rates.z, 1e-12);
  EXPECT_GT(d.ay, 0.0);  // a left turn pushes left
}

TEST(L0Kinematic, CircleFollowsTheGeometry) {
  // Constant speed and steer: a circle of radius L / (cos(beta) tan(delta)).
  auto m = l0();
  VehicleState s;
  s.vel_body.x = 2.0;
  const double delta = 0.3;
  const double beta = std::atan2(0.16 * std::tan(delta), 0.32);
  // About 1.05 m here, so 5000 steps of 1 ms at 2 m/s cover 10 m, roughly one and a half laps.
  const double radius = 0.32 / (std::cos(beta) * std::tan(delta));
  for (int i = 0; i < 5000; ++i) m->step(s, DriveInput{delta, 0.0}, 0.001, nullptr);
  // The centre of the circle lies to the left of the initial velocity.
  const double cx = -radius * std::sin(beta);
  const double cy = radius * std::cos(beta);
  EXPECT_NEAR(std::hypot(s.pos.x - cx, s.pos.y - cy), radius, 1e-9);
  EXPECT_NEAR(s.speed(), 2.0, 1e-12);
}

TEST(L0Kinematic, NaNCommandPropagatesAndIsFlagged) {
  auto m = l0();
  VehicleState s;
  StepDiagnostics d;
  // NaN compares false with both bounds, so a plain out-of-range test would let it through
  // unflagged. The flags must be raised while the NaN still reaches the state, not replaced by a
  // bound.
  m->step(s, DriveInput{std::nan(""), std::nan("")}, 0.001, &d);
  EXPECT_TRUE(d.steer_saturated);
  EXPECT_TRUE(d.accel_saturated);
  EXPECT_TRUE(std::isnan(s.steer));
  EXPECT_TRUE(std::isnan(s.vel_body.x));
}

}  // namespace
}  // namespace korvo
