#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "korvo/conventions.hpp"
#include "korvo/vehicle_model.hpp"
#include "test_util.hpp"

namespace korvo {
namespace {

using test::bits;
using test::same_bits;

std::unique_ptr<VehicleModel> l1(const VehicleParams& p = VehicleParams{},
                                 Integrator i = Integrator::kRK4) {
  return VehicleModel::create(Tier::L1_Bicycle, p, i);
}

TEST(L1Bicycle, StaticLoadsAndLimits) {
  auto m = l1();
  VehicleState s;
  StepDiagnostics d;
  m->step(s, DriveInput{}, 0.001, &d);
  const double fz = ((3.5 * kGravity) * 0.16) / 0.32;
  EXPECT_EQ(bits(d.fz_front), bits(fz));
  EXPECT_EQ(bits(d.fz_rear), bits(fz));
  EXPECT_NEAR(d.fz_front, 17.16, 0.01);
  // The per-wheel arrays and everything L1 lacks stay NaN.
  EXPECT_TRUE(std::isnan(d.fz[0]) && std::isnan(d.alpha[3]));
  EXPECT_TRUE(std::isnan(d.load_transfer_long) && std::isnan(d.drive_torque) &&
              std::isnan(d.pack_current));
  EXPECT_FALSE(d.esc_saturated);
  EXPECT_EQ(d.tier, 1);
  EXPECT_EQ(bits(d.alpha_front), bits(0.0));
  EXPECT_EQ(d.ax, 0.0);
}

TEST(L1Bicycle, SteeringAtRestProducesLateralForce) {
  auto m = l1();
  VehicleState s;
  StepDiagnostics d;
  m->step(s, DriveInput{0.2, 0.0}, 0.001, &d);
  // The speed floor keeps the slip angle finite; it does not remove the force.
  EXPECT_NEAR(d.alpha_front, -0.2, 0.01);
  EXPECT_GT(d.fy_front, 0.0);
  EXPECT_GT(s.vel_body.y, 0.0);
  EXPECT_NE(s.rates.z, 0.0);
}

TEST(L1Bicycle, SteadyLeftTurnSigns) {
  auto m = l1();
  VehicleState s;
  s.vel_body.x = 5.0;
  StepDiagnostics d;
  m->step(s, DriveInput{0.02, 0.0}, 0.001, &d);
  EXPECT_LT(d.alpha_front, 0.0);
  EXPECT_GT(d.fy_front, 0.0);
  EXPECT_GT(s.rates.z, 0.0);  // positive yaw acceleration from rest in yaw
  EXPECT_GT(d.ay, 0.0);
  EXPECT_EQ(d.tyre_saturated, (std::array<bool, 4>{false, false, false, false}));
}

TEST(L1Bicycle, FrontAxleClipsAtItsLimit) {
  auto m = l1();
  VehicleState s;
  s.vel_body.x = 10.0;
  StepDiagnostics d;
  m->step(s, DriveInput{0.4, 0.0}, 0.0001, &d);
  const double fz = ((3.5 * kGravity) * 0.16) / 0.32;
  EXPECT_EQ(bits(d.fy_front), bits(fz * 1.1));
  EXPECT_NEAR(d.fy_front, 18.88, 0.01);
  EXPECT_EQ(d.tyre_saturated, (std::array<bool, 4>{true, true, false, false}));
}

TEST(L1Bicycle, StraightReversingSlipAnglesNearPi) {
  // Semi-implicit Euler shows the first derivative directly; under RK4 the
  // clipped forces flip sign between stages as vy crosses zero.
  auto m = l1(VehicleParams{}, Integrator::kSemiImplicitEuler);
  VehicleState s;
  s.vel_body.x = -3.0;
  StepDiagnostics d;
  m->step(s, DriveInput{}, 1e-6, &d);
  EXPECT_GT(std::fabs(d.alpha_front), std::numbers::pi - 0.01);
  EXPECT_GT(std::fabs(d.alpha_rear), std::numbers::pi - 0.01);
  // Both linear forces clip; the car accelerates sideways.
  EXPECT_EQ(d.tyre_saturated, (std::array<bool, 4>{true, true, true, true}));
  EXPECT_NE(s.vel_body.y, 0.0);
}

TEST(L1Bicycle, ForwardOnlySpeedLimit) {
  struct Case {
    double vx;
    double accel_cmd;
    bool speed_sat;
  };
  const Case cases[] = {{20.0, 2.0, true},
                        {19.99, 2.0, false},
                        {20.0, -2.0, false},
                        {-25.0, -2.0, false},
                        {-25.0, 2.0, false}};
  for (const Case& c : cases) {
    auto m = l1();
    VehicleState s;
    s.vel_body.x = c.vx;
    StepDiagnostics d;
    m->step(s, DriveInput{0.0, c.accel_cmd}, 0.001, &d);
    EXPECT_EQ(d.speed_saturated, c.speed_sat) << c.vx << " " << c.accel_cmd;
    EXPECT_FALSE(d.accel_saturated);
    if (c.speed_sat) {
      // Only the resistances act: the car slows.
      EXPECT_LT(s.vel_body.x, c.vx);
    }
  }
}

TEST(L1Bicycle, EntryOutOfPlaneValuesIgnored) {
  auto m = l1();
  VehicleState a;
  a.vel_body = {4.0, 0.2, 0.0};
  a.rates.z = 0.3;
  VehicleState b = a;
  b.vel_body.z = 7.0;
  b.rates.x = -2.0;
  b.rates.y = 5.0;
  m->step(a, DriveInput{0.1, 1.0}, 0.001, nullptr);
  m->step(b, DriveInput{0.1, 1.0}, 0.001, nullptr);
  EXPECT_TRUE(same_bits(a, b));
  EXPECT_EQ(b.vel_body.z, 0.0);
  EXPECT_EQ(b.rates.x, 0.0);
  EXPECT_EQ(b.rates.y, 0.0);
}

// Independent physics check: under a constant small steer at constant speed,
// the linear single-track model settles to the yaw rate
//   r = v delta / (L + K v^2),  K = (m / L) (lr / C_f - lf / C_r),
// with C_f, C_r the axle cornering stiffnesses. The model differs from that
// linearisation by cos(delta) on the front force (2e-4 at delta = 0.02) and by
// the cubic terms of atan2 at slip angles of about 0.01 rad (3e-5), so the two
// agree to 1e-3 relative; resistances are switched off and the speed is held
// by a stiff proportional controller.
TEST(L1Bicycle, SteadyStateYawRateMatchesLinearSingleTrack) {
  for (Integrator integrator : {Integrator::kRK4, Integrator::kSemiImplicitEuler}) {
    VehicleParams p;
    p.drag_coeff = 0.0;
    p.roll_resist = 0.0;
    auto m = l1(p, integrator);
    const double v = 5.0;
    const double delta = 0.02;
    VehicleState s;
    s.vel_body.x = v;
    for (int i = 0; i < 6000; ++i) {
      m->step(s, DriveInput{delta, (v - s.vel_body.x) * 40.0}, 0.001, nullptr);
    }
    const double L = p.lf + p.lr;
    const double K = (p.mass / L) * (p.lr / p.c_alpha_f - p.lf / p.c_alpha_r);
    const double vx = s.vel_body.x;
    const double expected = vx * delta / (L + K * vx * vx);
    EXPECT_NEAR(s.rates.z, expected, 1e-3 * expected) << to_string(integrator);
    EXPECT_NEAR(vx, v, 1e-3);
    // Understeer: the yaw rate falls short of the kinematic v delta / L.
    EXPECT_LT(s.rates.z, vx * delta / L);
  }
}

}  // namespace
}  // namespace korvo
