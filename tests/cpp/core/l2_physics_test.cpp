// Physical sanity of the double-track car at its default parameters: a
// full-throttle launch, regen braking, a turn at rising speed and a step steer.
// The ranges are broad on purpose; they catch a model that has gone wrong, not
// a change in the last digit. The measured figures are recorded as test
// properties (run with --gtest_output=json:FILE to read them).
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "korvo/conventions.hpp"
#include "korvo/load_transfer.hpp"
#include "korvo/tyre.hpp"
#include "korvo/vehicle_model.hpp"

namespace korvo {
namespace {

constexpr double kDt = 1e-3;

void record(const char* key, double value) {
  ::testing::Test::RecordProperty(key, std::to_string(value));
}

std::unique_ptr<VehicleModel> l2(Integrator i = Integrator::kRK4) {
  return VehicleModel::create(Tier::L2_DoubleTrack, VehicleParams{}, i);
}

// Straight running at vx with every wheel rolling freely.
VehicleState rolling(double vx) {
  VehicleState s;
  s.vel_body.x = vx;
  s.omega_w = {vx / 0.05, vx / 0.05, vx / 0.05, vx / 0.05};
  return s;
}

// Full throttle from rest: the ESC current limit (1.2 N m, 24 N at the rear
// patches, just inside the rear tyres' grip) binds first, the torque-speed line
// from about 12 m/s on.
TEST(L2Physics, FullThrottleLaunch) {
  auto m = l2();
  VehicleState s;
  StepDiagnostics d;
  double v1 = 0.0, v3 = 0.0, peak_torque = 0.0, peak_current = 0.0, sag_at_peak = 0.0;
  double t_curve = -1.0;  // when the torque-speed line takes over
  double ax_start = 0.0;
  for (int k = 1; k <= 3000; ++k) {
    m->step(s, DriveInput{0.0, 8.0}, kDt, &d);
    const double ocv = 9.9 + 2.7 * s.soc;
    if (k == 1) ax_start = d.ax;
    if (k == 1000) v1 = s.vel_body.x;
    peak_torque = std::fmax(peak_torque, d.drive_torque);
    if (d.pack_current > peak_current) {
      peak_current = d.pack_current;
      sag_at_peak = ocv - s.pack_v;
    }
    if (t_curve < 0.0 && d.drive_torque < 1.2) t_curve = k * kDt;
    EXPECT_TRUE(d.esc_saturated) << k;
  }
  v3 = s.vel_body.x;
  record("speed_1s", v1);
  record("speed_3s", v3);
  record("peak_drive_torque", peak_torque);
  record("peak_pack_current", peak_current);
  record("sag_at_peak_current", sag_at_peak);
  record("curve_limit_from_s", t_curve);
  record("ax_at_launch", ax_start);

  EXPECT_EQ(peak_torque, 1.2);
  EXPECT_GT(ax_start, 6.0);
  EXPECT_LT(ax_start, 7.5);
  EXPECT_GT(v1, 5.0);
  EXPECT_LT(v1, 8.0);
  EXPECT_GT(v3, 14.0);
  EXPECT_LT(v3, 19.0);
  EXPECT_GT(t_curve, 1.2);
  EXPECT_LT(t_curve, 2.2);
  EXPECT_GT(peak_current, 15.0);
  EXPECT_LT(peak_current, 40.0);
  EXPECT_GT(sag_at_peak, 0.2);
  EXPECT_LT(sag_at_peak, 1.0);
  EXPECT_LT(s.soc, 1.0);
  // Straight and level: nothing lateral appears.
  EXPECT_EQ(s.pos.y, 0.0);
  EXPECT_EQ(s.yaw, 0.0);
}

// Full brake from 10 m/s: the regen current limit (0.4 N m, 8 N at the rear
// patches) is the operative brake all the way down.
TEST(L2Physics, RegenBrakingFrom10) {
  auto m = l2();
  VehicleState s = rolling(10.0);
  s.soc = 0.8;  // room to charge
  StepDiagnostics d;
  double regen_current = 0.0;
  int k = 0;
  for (; s.vel_body.x > 0.5 && k < 10000; ++k) {
    m->step(s, DriveInput{0.0, -12.0}, kDt, &d);
    if (k == 0) regen_current = d.pack_current;
    ASSERT_EQ(d.drive_torque, -0.4) << k;
    ASSERT_TRUE(d.esc_saturated) << k;
    ASSERT_GT(s.pack_v, 9.9 + 2.7 * s.soc) << k;  // regen lifts the voltage
  }
  const double t_stop = k * kDt;
  const double decel = (10.0 - s.vel_body.x) / t_stop;
  record("mean_deceleration", decel);
  record("time_to_0_5_m_s", t_stop);
  record("regen_current_at_10_m_s", regen_current);
  record("soc_gain", s.soc - 0.8);

  EXPECT_GT(decel, 2.0);
  EXPECT_LT(decel, 3.5);
  EXPECT_LT(regen_current, -3.0);
  EXPECT_GT(regen_current, -8.0);
  EXPECT_GT(s.soc, 0.8);
}

// The slip angle at which the default front tyre's lateral force peaks.
double peak_slip_angle() {
  const VehicleParams p;
  const double fz = static_loads(p).fz[kFrontLeft];
  const MfLite t = make_mf_lite(p.tyre_front, 0.5 * p.c_alpha_f, fz);
  double best = 0.0;
  double at = 0.0;
  for (int i = 1; i < 5000; ++i) {
    const double a = i * 1e-4;
    const double f = -mf_lite_fy(t, a, fz);
    if (f > best) {
      best = f;
      at = a;
    }
  }
  return at;
}

// Steer held at 0.1 rad while the speed rises slowly: with the rear axle
// stiffer than the front and the CoG midway, the car understeers, more so as
// the front tyres approach their peak; the front reaches it first and the
// lateral acceleration levels off near 1 g.
TEST(L2Physics, RampedTurnUndersteers) {
  const VehicleParams p;
  const double steer = 0.1;
  const double L = p.lf + p.lr;
  const double K = (p.mass / L) * (p.lr / p.c_alpha_f - p.lf / p.c_alpha_r);
  const double alpha_peak = peak_slip_angle();
  auto m = l2();
  VehicleState s = rolling(2.0);
  StepDiagnostics d;
  double ay_max = 0.0;
  double ay_front_peak = -1.0;  // ay when the front first reaches its peak slip
  double rear_slip_then = 0.0;
  double linear_error = 0.0;
  double radius_prev = 0.0;
  for (int k = 1; k <= 40000; ++k) {
    const double target = 2.0 + 0.2 * std::fmax(0.0, k * kDt - 2.0);
    m->step(s, DriveInput{steer, 5.0 * (target - s.vel_body.x) + 0.2}, kDt, &d);
    if (k % 500 != 0 || k * kDt < 3.0) continue;
    const double v = s.vel_body.x;
    const double r = s.rates.z;
    // Understeer: short of the kinematic yaw rate, on a widening circle.
    EXPECT_LT(r, v * steer / L) << v;
    const double radius = v / r;
    EXPECT_GT(radius, radius_prev) << v;
    radius_prev = radius;
    if (v < 3.5) {
      const double linear = v * steer / (L + K * v * v);
      linear_error = std::fmax(linear_error, std::fabs(r / linear - 1.0));
    }
    ay_max = std::fmax(ay_max, d.ay);
    if (ay_front_peak < 0.0 && std::fabs(d.alpha_front) >= alpha_peak) {
      ay_front_peak = d.ay;
      rear_slip_then = std::fabs(d.alpha_rear);
    }
  }
  record("peak_slip_angle", alpha_peak);
  record("ay_max", ay_max);
  record("ay_when_front_saturates", ay_front_peak);
  record("rear_slip_when_front_saturates", rear_slip_then);
  record("speed_at_end", s.vel_body.x);
  record("linear_yaw_rate_error_below_3_5_m_s", linear_error);

  // Small lateral acceleration: the linear single-track understeer gradient.
  EXPECT_LT(linear_error, 0.02);
  EXPECT_GT(ay_max, 9.0);
  EXPECT_LT(ay_max, 11.0);
  // The front saturates, the rear is still well inside its peak.
  ASSERT_GT(ay_front_peak, 0.0);
  EXPECT_GT(ay_front_peak, 9.0);
  EXPECT_LT(rear_slip_then, 0.7 * alpha_peak);
  EXPECT_LT(std::fabs(s.sideslip()), 0.1);  // no spin
}

// The conformance manoeuvre on the double track: speed held at 5 m/s, steer
// 0.1 rad from t = 1 s, for 5 s.
TEST(L2Physics, StepSteerStaysSane) {
  for (Integrator i : {Integrator::kRK4, Integrator::kSemiImplicitEuler}) {
    SCOPED_TRACE(to_string(i));
    auto m = l2(i);
    VehicleState s = rolling(5.0);
    s.omega_w = {};  // a fresh state, as the conformance run starts
    StepDiagnostics d;
    double r_peak = 0.0;
    double steer_peak = 0.0;
    for (int k = 0; k < 5000; ++k) {
      const double steer = (k * kDt >= 1.0) ? 0.1 : 0.0;
      m->step(s, DriveInput{steer, (5.0 - s.vel_body.x) * 4.0}, kDt, &d);
      r_peak = std::fmax(r_peak, s.rates.z);
      steer_peak = std::fmax(steer_peak, s.steer);
      if (k < 1000) {
        ASSERT_EQ(s.pos.y, 0.0) << k;
      }
    }
    const double radius = s.vel_body.x / s.rates.z;
    if (i == Integrator::kRK4) {
      record("step_steer_speed_5s", s.vel_body.x);
      record("step_steer_yaw_rate_5s", s.rates.z);
      record("step_steer_yaw_rate_peak", r_peak);
      record("step_steer_ay_5s", d.ay);
      record("step_steer_radius", radius);
      record("step_steer_servo_peak", steer_peak);
      record("step_steer_sideslip_5s", s.sideslip());
      record("step_steer_soc_5s", s.soc);
    }
    EXPECT_NEAR(s.vel_body.x, 5.0, 0.2);
    // A steady circle a little wider than the kinematic 3.2 m.
    EXPECT_GT(radius, 3.2);
    EXPECT_LT(radius, 3.6);
    EXPECT_LT(r_peak, 1.2 * s.rates.z);  // a damped yaw overshoot
    EXPECT_LT(steer_peak, 0.11);         // the servo overshoots a few per cent
    EXPECT_GT(d.ay, 6.0);
    EXPECT_LT(d.ay, 8.5);
    EXPECT_LT(std::fabs(s.sideslip()), 0.05);
    EXPECT_LT(s.soc, 1.0);
    EXPECT_GT(s.soc, 0.999);
  }
}

}  // namespace
}  // namespace korvo
