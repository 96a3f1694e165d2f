#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

#include "korvo/conventions.hpp"
#include "korvo/load_transfer.hpp"
#include "korvo/vehicle_model.hpp"
#include "test_util.hpp"

namespace korvo {
namespace {

using test::bits;
using test::same_bits;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::unique_ptr<VehicleModel> l2(const VehicleParams& p = VehicleParams{},
                                 Integrator i = Integrator::kRK4) {
  return VehicleModel::create(Tier::L2_DoubleTrack, p, i);
}

// Straight running at vx with every wheel rolling freely.
VehicleState rolling(double vx, double omega) {
  VehicleState s;
  s.vel_body.x = vx;
  s.omega_w = {omega, omega, omega, omega};
  return s;
}

// Field-by-field bit equality (the record has padding, so no memcmp).
bool same_diagnostics(const StepDiagnostics& a, const StepDiagnostics& b) {
  const auto same = [](double x, double y) { return bits(x) == bits(y); };
  for (unsigned i = 0; i < kWheelCount; ++i) {
    if (!same(a.alpha[i], b.alpha[i]) || !same(a.kappa[i], b.kappa[i]) || !same(a.fx[i], b.fx[i]) ||
        !same(a.fy[i], b.fy[i]) || !same(a.fz[i], b.fz[i]) ||
        a.tyre_saturated[i] != b.tyre_saturated[i]) {
      return false;
    }
  }
  return same(a.alpha_front, b.alpha_front) && same(a.alpha_rear, b.alpha_rear) &&
         same(a.fy_front, b.fy_front) && same(a.fy_rear, b.fy_rear) &&
         same(a.fz_front, b.fz_front) && same(a.fz_rear, b.fz_rear) && same(a.ax, b.ax) &&
         same(a.ay, b.ay) && same(a.load_transfer_long, b.load_transfer_long) &&
         same(a.load_transfer_lat, b.load_transfer_lat) && same(a.drive_torque, b.drive_torque) &&
         same(a.pack_current, b.pack_current) && a.steer_saturated == b.steer_saturated &&
         a.accel_saturated == b.accel_saturated && a.speed_saturated == b.speed_saturated &&
         a.esc_saturated == b.esc_saturated && a.tier == b.tier;
}

// One step of dt from s under u; the state after it and its diagnostics.
struct Stepped {
  VehicleState s;
  StepDiagnostics d;
};
Stepped step_once(const VehicleParams& p, VehicleState s, DriveInput u, double dt = 1e-3) {
  Stepped out{s, {}};
  l2(p)->step(out.s, u, dt, &out.d);
  return out;
}

// The ESC budget of one step, seen through drive_torque, pack_current,
// pack_v and esc_saturated. The default pack is full (12.6 V open circuit);
// the current limits give 1.2 N m of drive and 0.4 N m of regen torque, and
// the scaled torque-speed line reaches zero at 480 * 12.6 / 11.1 = 545 rad/s.
TEST(L2Esc, BudgetAndItsLimits) {
  enum Limit { kNone, kCurrent, kCurve, kRegen };
  struct Case {
    const char* name;
    double vx;
    double omega;  // entry wheel speeds [rad/s]
    double accel;
    double regen_current_max;
    double torque;  // expected drive_torque; NaN: on the torque-speed line
    bool esc_sat;
    Limit limit;
  };
  const Case cases[] = {
      {"rest, no command", 0.0, 0.0, 0.0, 40.0, 0.0, false, kNone},
      {"launch from rest", 0.0, 0.0, 8.0, 40.0, 1.2, true, kCurrent},
      {"part throttle", 5.0, 100.0, 2.0, 40.0, 0.35, false, kNone},
      {"full throttle rolling", 5.0, 100.0, 8.0, 40.0, 1.2, true, kCurrent},
      {"full throttle, fast", 5.0, 400.0, 8.0, 40.0, kNaN, true, kCurve},
      {"past the free speed", 5.0, 600.0, 8.0, 40.0, 0.0, true, kCurve},
      {"braking past the free speed", 5.0, 600.0, -12.0, 40.0, -0.4, true, kRegen},
      {"hard braking", 10.0, 200.0, -12.0, 40.0, -0.4, true, kRegen},
      {"light braking", 10.0, 200.0, -1.0, 40.0, -0.175, false, kNone},
      {"no regen", 10.0, 200.0, -12.0, 0.0, 0.0, true, kRegen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VehicleParams p;
    p.regen_current_max = c.regen_current_max;
    const Stepped r = step_once(p, rolling(c.vx, c.omega), DriveInput{0.0, c.accel});
    const StepDiagnostics& d = r.d;
    const double ocv = 12.6;
    const double v = r.s.pack_v;
    if (std::isnan(c.torque)) {
      // On the line from the stall torque to the free speed, both scaled by
      // the sagged voltage.
      const double scale = v / 11.1;
      EXPECT_NEAR(d.drive_torque, (2.0 * scale) * (1.0 - c.omega / (480.0 * scale)), 1e-12);
      EXPECT_GT(d.drive_torque, 0.0);
      EXPECT_LT(d.drive_torque, 1.2);
    } else {
      EXPECT_NEAR(d.drive_torque, c.torque, 1e-12);
    }
    EXPECT_EQ(d.esc_saturated, c.esc_sat);

    // Terminal current from the wheel power, losses in both directions; none
    // at standstill, where the wheels do no work.
    const double p_mech = d.drive_torque * c.omega;
    const double p_elec = (p_mech >= 0.0) ? p_mech / 0.85 : p_mech * 0.85;
    EXPECT_NEAR(d.pack_current, p_elec / v, 1e-9);
    if (p_mech == 0.0) {
      EXPECT_EQ(d.pack_current, 0.0);
      EXPECT_EQ(v, ocv);
    }
    // Sag under load, rise under regen. While a current limit binds, the
    // delivered torque is the one the voltage was solved for, so the drop is
    // exactly I R.
    EXPECT_EQ(v<ocv, p_mech> 0.0);
    EXPECT_EQ(v > ocv, p_mech < 0.0);
    if (c.limit == kCurrent || c.limit == kRegen) {
      EXPECT_NEAR(ocv - v, d.pack_current * 0.02, 1e-12);
    }
    // The pack drains while driving and charges under regen.
    EXPECT_EQ(r.s.soc<1.0, p_elec> 0.0);
  }
}

TEST(L2Esc, PackVoltageFollowsTheClampedStateOfCharge) {
  struct Case {
    double soc;
    double accel;
    double ocv;  // pack_v without load
    double soc_after;
  };
  const Case cases[] = {
      {0.5, 0.0, 9.9 + 2.7 * 0.5, 0.5},
      {-0.5, 0.0, 9.9, 0.0},
      {1.5, 0.0, 12.6, 1.0},
  };
  for (const Case& c : cases) {
    VehicleState s;
    s.soc = c.soc;
    const Stepped r = step_once(VehicleParams{}, s, DriveInput{0.0, c.accel});
    EXPECT_NEAR(r.s.pack_v, c.ocv, 1e-12) << c.soc;
    EXPECT_EQ(r.s.soc, c.soc_after) << c.soc;
  }
  // Charging a pack that claims more than full still leaves it at most full.
  VehicleState s = rolling(10.0, 200.0);
  s.soc = 1.5;
  const Stepped r = step_once(VehicleParams{}, s, DriveInput{0.0, -12.0});
  EXPECT_LT(r.d.pack_current, 0.0);
  EXPECT_EQ(r.s.soc, 1.0);
}

// Each layout drives its axles with its share; the torque-speed line reads the
// mean speed of the driven wheels only.
TEST(L2Drive, LayoutSharesTheDemand) {
  struct Case {
    DriveLayout layout;
    double front;  // expected fx of each front wheel at a 7 N demand
    double rear;
    double omega_mean;  // mean driven-wheel speed with the front wheels at 600 rad/s
  };
  const Case cases[] = {
      {DriveLayout::kRearWheelDrive, 0.0, 3.5, 0.0},
      {DriveLayout::kFrontWheelDrive, 3.5, 0.0, 600.0},
      {DriveLayout::kAllWheelDrive, 1.75, 1.75, 300.0},
      // Unknown layout: nothing is driven and no power is drawn.
      {static_cast<DriveLayout>(7), 0.0, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.layout));
    VehicleParams p;
    p.layout = c.layout;
    // 2 m/s^2 is 0.35 N m, 7 N at the patches; tiny step, so the state is the
    // entry state.
    const Stepped r = step_once(p, rolling(5.0, 100.0), DriveInput{0.0, 2.0}, 1e-6);
    EXPECT_NEAR(r.d.fx[kFrontLeft], c.front, 1e-9);
    EXPECT_NEAR(r.d.fx[kFrontRight], c.front, 1e-9);
    EXPECT_NEAR(r.d.fx[kRearLeft], c.rear, 1e-9);
    EXPECT_NEAR(r.d.fx[kRearRight], c.rear, 1e-9);
    if (c.front + c.rear == 0.0) {
      EXPECT_EQ(r.d.pack_current, 0.0);
      EXPECT_EQ(r.s.soc, 1.0);
    }

    VehicleState fast = rolling(5.0, 0.0);
    fast.omega_w[kFrontLeft] = fast.omega_w[kFrontRight] = 600.0;
    const Stepped f = step_once(p, fast, DriveInput{0.0, 8.0}, 1e-6);
    const double scale = f.s.pack_v / 11.1;
    const double curve = (2.0 * scale) * (1.0 - c.omega_mean / (480.0 * scale));
    EXPECT_NEAR(f.d.drive_torque, std::fmin(std::fmax(curve, 0.0), 1.2), 1e-12);
  }
}

// A car in a hard left turn with a high CoG: the inner (left) wheels carry no
// load, and 2 m/s^2 of throttle asks for 7 N at the rear axle.
VehicleState inner_wheels_lifted() {
  VehicleState s = rolling(5.0, 100.0);
  s.alpha_lag = {-0.1, -0.1, -0.1, -0.1};
  return s;
}
VehicleParams with_diff(Differential diff, double preload = 0.0) {
  VehicleParams p;
  p.differential = diff;
  p.lsd_preload = preload;
  return p;
}
VehicleParams high_cog(Differential diff) {
  VehicleParams p = with_diff(diff);
  p.h_cog = 0.3;
  return p;
}

TEST(L2Differential, LiftedInnerWheel) {
  struct Case {
    const char* name;
    Differential diff;
    bool inner_asked;  // a demand reached the unloaded wheel
  };
  const Case cases[] = {{"open", Differential::kOpen, true},
                        {"spool", Differential::kSpool, false},
                        {"lsd without preload", Differential::kLsd, true}};
  double fx_outer[3] = {};
  for (int k = 0; k < 3; ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.name);
    const Stepped r =
        step_once(high_cog(c.diff), inner_wheels_lifted(), DriveInput{0.0, 2.0}, 1e-6);
    ASSERT_EQ(r.d.fz[kRearLeft], 0.0);
    ASSERT_GT(r.d.fz[kRearRight], 0.0);
    // The unloaded wheel has no budget: it delivers nothing, flagged when
    // something was asked of it.
    EXPECT_EQ(r.d.fx[kRearLeft], 0.0);
    EXPECT_EQ(r.d.fy[kRearLeft], 0.0);
    EXPECT_EQ(r.d.tyre_saturated[kRearLeft], c.inner_asked);
    fx_outer[k] = r.d.fx[kRearRight];
  }
  // Open: the unloaded wheel caps its partner at zero. Limited slip without
  // preload: the loaded wheel still gets its half of the demand (then its
  // ellipse). Spool: the unloaded wheel has no slip stiffness, so the loaded
  // one takes the whole demand.
  EXPECT_EQ(fx_outer[0], 0.0);
  EXPECT_GT(fx_outer[2], 0.0);
  EXPECT_LE(fx_outer[2], 3.5);
  EXPECT_GT(fx_outer[1], fx_outer[2]);
}

TEST(L2Differential, StraightRunSplitsEqually) {
  for (Differential diff : {Differential::kOpen, Differential::kSpool, Differential::kLsd}) {
    VehicleParams p;
    p.differential = diff;
    const Stepped r = step_once(p, rolling(5.0, 100.0), DriveInput{0.0, 2.0}, 1e-6);
    EXPECT_NEAR(r.d.fx[kRearLeft], 3.5, 1e-9) << static_cast<int>(diff);
    EXPECT_EQ(bits(r.d.fx[kRearLeft]), bits(r.d.fx[kRearRight])) << static_cast<int>(diff);
  }
}

// Coasting through a left turn the spool solution drags the slower inner wheel
// forward and the outer wheel back, which resists the yaw. A limited-slip axle
// short of locking passes exactly its preload across (bias preload / 2 / R on
// each wheel, the slower one forward); an open axle passes nothing.
TEST(L2Differential, LockedAxleResistsYaw) {
  struct Case {
    Differential diff;
    double preload;
    double inner_fx;  // NaN: the spool's own solution, above any bias here
  };
  const Case cases[] = {
      {Differential::kOpen, 0.0, 0.0},
      {Differential::kLsd, 0.0, 0.0},
      {Differential::kLsd, 0.05, 0.5},
      {Differential::kSpool, 0.0, kNaN},
  };
  VehicleState s = rolling(5.0, 100.0);
  s.rates.z = 2.0;
  double prev_yaw_rate = 0.0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.diff) << " " << c.preload);
    const Stepped r = step_once(with_diff(c.diff, c.preload), s, DriveInput{}, 1e-4);
    const double inner = r.d.fx[kRearLeft];
    if (std::isnan(c.inner_fx)) {
      EXPECT_GT(inner, 0.5);
    } else {
      EXPECT_NEAR(inner, c.inner_fx, 1e-12);
    }
    EXPECT_NEAR(r.d.fx[kRearRight], -inner, 1e-9);
    // Each step up in locking slows the yaw more.
    if (prev_yaw_rate != 0.0) {
      EXPECT_LE(r.s.rates.z, prev_yaw_rate);
    }
    prev_yaw_rate = r.s.rates.z;
  }
}

TEST(L2Differential, HugePreloadIsASpool) {
  auto spool = l2(with_diff(Differential::kSpool));
  auto lsd = l2(with_diff(Differential::kLsd, 1e6));
  VehicleState a = rolling(4.0, 80.0);
  VehicleState b = a;
  for (int k = 0; k < 1500; ++k) {
    const DriveInput u{0.25, (k < 700) ? 3.0 : -4.0};
    spool->step(a, u, 1e-3, nullptr);
    lsd->step(b, u, 1e-3, nullptr);
  }
  EXPECT_TRUE(same_bits(a, b));
  EXPECT_GT(std::fabs(a.rates.z), 0.5);  // it did turn
}

// Rolling backwards every differential passes torque, and a braking command
// pushes forwards against the motion while a driving command drives forwards:
// both decelerate the car, and a straight axle splits evenly. An unknown
// differential leaves the driven wheels without any force at all.
TEST(L2Differential, ReversingAndUnknown) {
  for (Differential diff : {Differential::kOpen, Differential::kSpool, Differential::kLsd}) {
    for (double accel : {-3.0, 3.0}) {
      VehicleParams p;
      p.differential = diff;
      p.lsd_preload = 0.5;
      const Stepped r = step_once(p, rolling(-3.0, -60.0), DriveInput{0.0, accel}, 1e-6);
      SCOPED_TRACE(testing::Message() << static_cast<int>(diff) << " " << accel);
      // Brake: the full regen torque, sign flipped; drive: the full command.
      EXPECT_NEAR(r.d.drive_torque, (accel < 0.0) ? 0.4 : 0.525, 1e-12);
      EXPECT_GT(r.d.fx[kRearLeft], 0.0);
      EXPECT_EQ(bits(r.d.fx[kRearLeft]), bits(r.d.fx[kRearRight]));
      EXPECT_GT(r.s.vel_body.x, -3.0);
    }
  }
  VehicleParams p;
  p.differential = static_cast<Differential>(9);
  VehicleState s = rolling(5.0, 100.0);
  s.alpha_lag = {-0.05, -0.05, -0.05, -0.05};
  const Stepped r = step_once(p, s, DriveInput{0.0, 2.0}, 1e-6);
  for (unsigned i : {kRearLeft, kRearRight}) {
    EXPECT_EQ(r.d.fx[i], 0.0);
    EXPECT_EQ(r.d.fy[i], 0.0);
    EXPECT_FALSE(r.d.tyre_saturated[i]);
  }
  EXPECT_GT(r.d.fy[kFrontLeft], 0.0);
}

TEST(L2Step, RestStaysExactlyAtRest) {
  for (Integrator i : {Integrator::kRK4, Integrator::kSemiImplicitEuler}) {
    auto m = l2(VehicleParams{}, i);
    VehicleState s;
    for (int k = 0; k < 1000; ++k) m->step(s, DriveInput{}, 1e-3, nullptr);
    const WheelLoads statics = static_loads(VehicleParams{});
    for (unsigned w = 0; w < kWheelCount; ++w) {
      EXPECT_EQ(s.omega_w[w], 0.0);
      EXPECT_EQ(s.alpha_lag[w], 0.0);
      EXPECT_EQ(bits(s.Fz[w]), bits(statics.fz[w]));
    }
    for (double v :
         {s.pos.x, s.pos.y, s.yaw, s.vel_body.x, s.vel_body.y, s.rates.z, s.steer, s.steer_rate}) {
      EXPECT_EQ(v, 0.0);
    }
    EXPECT_EQ(s.soc, 1.0);
    EXPECT_EQ(s.pack_v, 12.6);
  }
}

// The servo moves the wheels no faster than the slew limit, even while its
// rate state is well beyond it, and parks at the end of travel when it
// overshoots.
TEST(L2Step, SteeringServoSlewAndTravel) {
  for (Integrator i : {Integrator::kRK4, Integrator::kSemiImplicitEuler}) {
    SCOPED_TRACE(to_string(i));
    auto m = l2(VehicleParams{}, i);
    VehicleState s = rolling(5.0, 100.0);
    s.steer = -0.4;
    const double dt = 1e-3;
    double fastest_rate_state = 0.0;
    bool reached_bound = false;
    for (int k = 0; k < 400; ++k) {
      const double before = s.steer;
      m->step(s, DriveInput{0.4, 0.0}, dt, nullptr);
      EXPECT_LE(std::fabs(s.steer - before), 10.0 * dt * (1.0 + 1e-12)) << k;
      EXPECT_LE(s.steer, 0.4);
      fastest_rate_state = std::fmax(fastest_rate_state, std::fabs(s.steer_rate));
      if (s.steer == 0.4) {
        EXPECT_EQ(s.steer_rate, 0.0);
        reached_bound = true;
      }
    }
    EXPECT_GT(fastest_rate_state, 15.0);
    EXPECT_TRUE(reached_bound);
    EXPECT_EQ(s.steer, 0.4);
  }
}

TEST(L2Step, CommandSaturationFlags) {
  struct Case {
    double steer_cmd;
    double accel_cmd;
    double vx;
    bool steer_sat;
    bool accel_sat;
    bool speed_sat;
    double torque;
  };
  const Case cases[] = {
      {0.5, 0.0, 5.0, true, false, false, 0.0},
      {-0.4, 0.0, 5.0, false, false, false, 0.0},  // exactly at the bound
      {kNaN, 0.0, 5.0, true, false, false, 0.0},
      {0.0, 9.0, 5.0, false, true, false, 1.2},
      {0.0, -13.0, 5.0, false, true, false, -0.4},
      // At the speed limit throttle is zeroed before the ESC sees it; braking
      // is never capped.
      {0.0, 2.0, 20.0, false, false, true, 0.0},
      {0.0, -2.0, 20.0, false, false, false, -0.35},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.steer_cmd << " " << c.accel_cmd << " " << c.vx);
    const Stepped r = step_once(VehicleParams{}, rolling(c.vx, c.vx / 0.05),
                                DriveInput{c.steer_cmd, c.accel_cmd});
    EXPECT_EQ(r.d.steer_saturated, c.steer_sat);
    EXPECT_EQ(r.d.accel_saturated, c.accel_sat);
    EXPECT_EQ(r.d.speed_saturated, c.speed_sat);
    EXPECT_NEAR(r.d.drive_torque, c.torque, 1e-12);
  }
}

TEST(L2Step, ZeroStepWritesBack) {
  VehicleState s = rolling(3.0, 0.0);
  s.vel_body.y = 0.2;
  s.vel_body.z = 5.0;
  s.rates = {1.0, 2.0, 0.5};
  s.pos = {1.0, 2.0, 3.0};
  s.yaw = 7.0;
  s.pitch = 0.1;
  s.roll = -0.2;
  s.steer = 0.5;  // beyond the travel
  s.steer_rate = 4.0;
  s.soc = 1.5;
  s.pack_v = 1.0;
  s.alpha_lag = {0.01, 0.02, 0.03, 0.04};
  const VehicleState before = s;
  StepDiagnostics d;
  l2()->step(s, DriveInput{0.1, 0.0}, 0.0, &d);

  // The integration moves nothing.
  EXPECT_EQ(bits(s.vel_body.x), bits(before.vel_body.x));
  EXPECT_EQ(bits(s.vel_body.y), bits(before.vel_body.y));
  EXPECT_EQ(bits(s.rates.z), bits(before.rates.z));
  EXPECT_EQ(bits(s.pos.x), bits(before.pos.x));
  EXPECT_EQ(bits(s.pos.y), bits(before.pos.y));
  EXPECT_EQ(s.alpha_lag, before.alpha_lag);
  // Untouched fields stay as they were.
  EXPECT_EQ(s.pos.z, 3.0);
  EXPECT_EQ(s.pitch, 0.1);
  EXPECT_EQ(s.roll, -0.2);
  // The write-back still zeroes, wraps and clamps.
  EXPECT_EQ(s.vel_body.z, 0.0);
  EXPECT_EQ(s.rates.x, 0.0);
  EXPECT_EQ(s.rates.y, 0.0);
  EXPECT_NEAR(s.yaw, 7.0 - 2.0 * M_PI, 1e-12);
  EXPECT_EQ(s.steer, 0.4);
  EXPECT_EQ(s.steer_rate, 0.0);
  EXPECT_EQ(s.soc, 1.0);
  // Loads, wheel speeds and the pack voltage are refreshed.
  EXPECT_EQ(s.pack_v, 12.6);
  EXPECT_EQ(s.Fz, d.fz);
  EXPECT_NEAR((s.Fz[0] + s.Fz[1]) + (s.Fz[2] + s.Fz[3]), 3.5 * kGravity, 1e-12);
  for (unsigned i = 0; i < kWheelCount; ++i) {
    EXPECT_NEAR(s.omega_w[i], (3.0 - ((i % 2 == 0) ? 0.12 : -0.12) * 0.5) / 0.05, 1e-9) << i;
  }
}

// A fresh record and one filled with junk come out the same: every field is
// written, the per-wheel values describe the state that was written back, and
// the axle values are built from them.
TEST(L2Diagnostics, EveryFieldOverwritten) {
  VehicleState s = rolling(6.0, 120.0);
  s.vel_body.y = 0.3;
  s.rates.z = 1.2;
  s.alpha_lag = {-0.03, -0.02, -0.04, -0.03};

  StepDiagnostics junk;
  junk.alpha = junk.kappa = junk.fx = junk.fy = junk.fz = {1e300, 1e300, 1e300, 1e300};
  junk.tyre_saturated = {true, true, true, true};
  for (double* v : {&junk.alpha_front, &junk.alpha_rear, &junk.fy_front, &junk.fy_rear,
                    &junk.fz_front, &junk.fz_rear, &junk.ax, &junk.ay, &junk.load_transfer_long,
                    &junk.load_transfer_lat, &junk.drive_torque, &junk.pack_current}) {
    *v = 1e300;
  }
  junk.steer_saturated = junk.accel_saturated = junk.speed_saturated = junk.esc_saturated = true;
  junk.tier = 99;
  StepDiagnostics fresh;

  auto m = l2();
  VehicleState a = s;
  VehicleState b = s;
  m->step(a, DriveInput{0.05, 1.0}, 1e-3, &junk);
  m->step(b, DriveInput{0.05, 1.0}, 1e-3, &fresh);
  EXPECT_TRUE(same_diagnostics(junk, fresh));

  const StepDiagnostics& d = fresh;
  EXPECT_EQ(d.tier, 2);
  for (const auto* arr : {&d.alpha, &d.kappa, &d.fx, &d.fy, &d.fz}) {
    for (double v : *arr) EXPECT_FALSE(std::isnan(v));
  }
  for (double v :
       {d.alpha_front, d.alpha_rear, d.fy_front, d.fy_rear, d.fz_front, d.fz_rear, d.ax, d.ay,
        d.load_transfer_long, d.load_transfer_lat, d.drive_torque, d.pack_current}) {
    EXPECT_FALSE(std::isnan(v));
  }
  EXPECT_EQ(bits(d.alpha_front), bits((d.alpha[0] + d.alpha[1]) * 0.5));
  EXPECT_EQ(bits(d.alpha_rear), bits((d.alpha[2] + d.alpha[3]) * 0.5));
  EXPECT_EQ(bits(d.fy_front), bits(d.fy[0] + d.fy[1]));
  EXPECT_EQ(bits(d.fz_rear), bits(d.fz[2] + d.fz[3]));
  EXPECT_EQ(d.fz, b.Fz);
  EXPECT_NEAR(d.fz_front + d.fz_rear, 3.5 * kGravity, 1e-12);
  // A left turn at part throttle: load moves right and back.
  EXPECT_GT(d.load_transfer_lat, 0.0);
  EXPECT_GT(d.load_transfer_long, 0.0);
  EXPECT_GT(d.ay, 0.0);
  // Wheel speeds agree with the slip ratios reported for the new state.
  for (unsigned i = 0; i < kWheelCount; ++i) {
    const double yw = (i % 2 == 0) ? 0.12 : -0.12;
    const double vxw = b.vel_body.x - yw * b.rates.z;
    EXPECT_EQ(bits(b.omega_w[i]), bits(((1.0 + d.kappa[i]) * vxw) / 0.05)) << i;
  }
  EXPECT_EQ(d.kappa[kFrontLeft], 0.0);  // undriven
  EXPECT_GT(d.kappa[kRearRight], 0.0);  // driven
}

// Slip angles appear at once; the tyre forces wait for the lags, which close
// the gap over about one relaxation length of travel.
TEST(L2Step, LateralForceWaitsForTheRelaxationLag) {
  auto m = l2();
  VehicleState s = rolling(5.0, 100.0);
  s.vel_body.y = -0.25;  // sliding right: negative slip angles, forces to the left
  StepDiagnostics d;
  m->step(s, DriveInput{}, 1e-6, &d);
  for (unsigned i = 0; i < kWheelCount; ++i) {
    EXPECT_NEAR(d.alpha[i], std::atan2(-0.25, 5.0), 1e-4);
    EXPECT_LT(std::fabs(d.fy[i]), 1e-3);
  }
  // 16 ms at 5 m/s is one relaxation length.
  for (int k = 0; k < 16; ++k) m->step(s, DriveInput{}, 1e-3, &d);
  for (unsigned i = 0; i < kWheelCount; ++i) {
    EXPECT_GT(s.alpha_lag[i] / d.alpha[i], 0.5) << i;
    EXPECT_LT(s.alpha_lag[i] / d.alpha[i], 0.85) << i;
    EXPECT_GT(d.fy[i], 1.0) << i;
  }
}

// Steering right is steering left in a mirror, bit for bit: the wheel pairs
// swap and every lateral quantity changes sign.
TEST(L2Step, MirroredManoeuvreIsExactMirror) {
  for (Differential diff : {Differential::kOpen, Differential::kSpool, Differential::kLsd}) {
    VehicleParams p;
    p.differential = diff;
    p.lsd_preload = 0.05;
    auto m = l2(p);
    VehicleState a = rolling(3.0, 60.0);
    VehicleState b = a;
    StepDiagnostics da;
    StepDiagnostics db;
    for (int k = 0; k < 2000; ++k) {
      const double steer = (k < 800) ? 0.3 : -0.1;
      const double accel = (k % 400 < 300) ? 6.0 : -8.0;
      m->step(a, DriveInput{steer, accel}, 1e-3, &da);
      m->step(b, DriveInput{-steer, accel}, 1e-3, &db);
    }
    SCOPED_TRACE(static_cast<int>(diff));
    EXPECT_EQ(bits(a.pos.x), bits(b.pos.x));
    EXPECT_EQ(bits(a.pos.y), bits(-b.pos.y));
    EXPECT_EQ(bits(a.yaw), bits(-b.yaw));
    EXPECT_EQ(bits(a.vel_body.x), bits(b.vel_body.x));
    EXPECT_EQ(bits(a.vel_body.y), bits(-b.vel_body.y));
    EXPECT_EQ(bits(a.rates.z), bits(-b.rates.z));
    EXPECT_EQ(bits(a.steer), bits(-b.steer));
    const unsigned mirror[4] = {kFrontRight, kFrontLeft, kRearRight, kRearLeft};
    for (unsigned i = 0; i < kWheelCount; ++i) {
      EXPECT_EQ(bits(a.Fz[i]), bits(b.Fz[mirror[i]])) << i;
      EXPECT_EQ(bits(a.omega_w[i]), bits(b.omega_w[mirror[i]])) << i;
      EXPECT_EQ(bits(a.alpha_lag[i]), bits(-b.alpha_lag[mirror[i]])) << i;
      EXPECT_EQ(bits(da.fx[i]), bits(db.fx[mirror[i]])) << i;
    }
    EXPECT_EQ(bits(da.load_transfer_lat), bits(-db.load_transfer_lat));
    EXPECT_GT(std::fabs(a.pos.y), 1.0);  // it did turn
  }
}

}  // namespace
}  // namespace korvo
