// The double-track car near rest, with the wheels straight: braking to a stop
// and holding there, a full braking demand from rest, and one fixture for each
// way the low-speed terms once broke the car's symmetry or let it run away (a
// brake that drove the car backwards, slip angles of +-pi rolling backwards, a
// locked axle whose split blew up with its wheels either side of zero speed,
// tyre lags frozen at rest).
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>

#include "korvo/conventions.hpp"
#include "korvo/vehicle_model.hpp"
#include "test_util.hpp"

namespace korvo {
namespace {

using test::bits;

constexpr double kDt = 1e-3;

// The sanitizer build runs unoptimised; it holds the car for 2 s instead of 10.
#if defined(__SANITIZE_ADDRESS__)
constexpr double kHold = 2.0;
#else
constexpr double kHold = 10.0;
#endif

std::unique_ptr<VehicleModel> l2(DriveLayout layout, Differential diff, Integrator i) {
  VehicleParams p;
  p.layout = layout;
  p.differential = diff;
  return VehicleModel::create(Tier::L2_DoubleTrack, p, i);
}

bool all_finite(const VehicleState& s) {
  const double scalars[] = {s.pos.x,   s.pos.y, s.yaw,        s.vel_body.x, s.vel_body.y,
                            s.rates.z, s.steer, s.steer_rate, s.soc,        s.pack_v};
  for (double v : scalars) {
    if (!std::isfinite(v)) return false;
  }
  for (unsigned i = 0; i < kWheelCount; ++i) {
    if (!std::isfinite(s.omega_w[i]) || !std::isfinite(s.alpha_lag[i]) || !std::isfinite(s.Fz[i])) {
      return false;
    }
  }
  return true;
}

struct Manoeuvre {
  const char* name;
  double v0;       // initial body speed [m/s]
  double accel;    // constant acceleration command [m/s^2]
  double seconds;  // run length [s]
};

// Braking from 5 m/s stops the car in about 2.5 s; it is then held.
const Manoeuvre kBrakeAndHold{"BrakeAndHold", 5.0, -3.0, 3.0 + kHold};
const Manoeuvre kFullBrakeFromRest{"FullBrakeFromRest", 0.0, -1000.0, kHold};

struct Outcome {
  bool finite = true;
  double peak_yaw_rate = 0.0;  // largest |r| over the run [rad/s]
  double vx = 0.0;             // final body speed [m/s]
};

Outcome run(const Manoeuvre& m, DriveLayout layout, Differential diff, Integrator i) {
  auto model = l2(layout, diff, i);
  VehicleState s;
  s.vel_body.x = m.v0;
  const long steps = std::lround(m.seconds / kDt);
  Outcome out;
  for (long k = 0; k < steps; ++k) {
    model->step(s, DriveInput{0.0, m.accel}, kDt, nullptr);
    out.peak_yaw_rate = std::fmax(out.peak_yaw_rate, std::fabs(s.rates.z));
    if (!all_finite(s)) {
      out.finite = false;
      break;
    }
  }
  out.vx = s.vel_body.x;
  return out;
}

struct TableCase {
  Manoeuvre manoeuvre;
  DriveLayout layout;
  const char* layout_name;
};

void PrintTo(const TableCase& c, std::ostream* os) {
  *os << c.manoeuvre.name << ", " << c.layout_name << "-wheel drive";
}

class L2LowSpeedTable : public ::testing::TestWithParam<TableCase> {};

// Every differential under both schemes: finite, no yaw with straight wheels
// (exactly none: nothing breaks the left-right symmetry), the differentials
// agree on the straight line and the schemes agree with each other.
TEST_P(L2LowSpeedTable, StraightWheelsStayStraightAndAgree) {
  const TableCase& c = GetParam();
  const Differential diffs[] = {Differential::kOpen, Differential::kSpool, Differential::kLsd};
  const Integrator schemes[] = {Integrator::kRK4, Integrator::kSemiImplicitEuler};
  Outcome out[3][2];
  for (int d = 0; d < 3; ++d) {
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(testing::Message() << "differential " << static_cast<int>(diffs[d]) << ", "
                                      << to_string(schemes[i]));
      out[d][i] = run(c.manoeuvre, c.layout, diffs[d], schemes[i]);
      EXPECT_TRUE(out[d][i].finite);
      EXPECT_EQ(out[d][i].peak_yaw_rate, 0.0);
      // Brought to rest and held there, never driven backwards.
      EXPECT_GE(out[d][i].vx, 0.0);
      EXPECT_LT(out[d][i].vx, 1e-3);
    }
  }
  for (int i = 0; i < 2; ++i) {
    for (int d = 1; d < 3; ++d) EXPECT_NEAR(out[d][i].vx, out[0][i].vx, 0.5) << d << " " << i;
  }
  for (int d = 0; d < 3; ++d) EXPECT_NEAR(out[d][1].vx, out[d][0].vx, 0.5) << d;
}

INSTANTIATE_TEST_SUITE_P(
    LayoutsAndManoeuvres, L2LowSpeedTable,
    ::testing::Values(TableCase{kBrakeAndHold, DriveLayout::kRearWheelDrive, "Rear"},
                      TableCase{kBrakeAndHold, DriveLayout::kFrontWheelDrive, "Front"},
                      TableCase{kBrakeAndHold, DriveLayout::kAllWheelDrive, "All"},
                      TableCase{kFullBrakeFromRest, DriveLayout::kRearWheelDrive, "Rear"},
                      TableCase{kFullBrakeFromRest, DriveLayout::kFrontWheelDrive, "Front"},
                      TableCase{kFullBrakeFromRest, DriveLayout::kAllWheelDrive, "All"}),
    [](const ::testing::TestParamInfo<TableCase>& param) {
      return std::string(param.param.manoeuvre.name) + param.param.layout_name + "WheelDrive";
    });

// One step from s under u with the default car and one differential.
struct Stepped {
  VehicleState s;
  StepDiagnostics d;
};
Stepped step_once(Differential diff, VehicleState s, DriveInput u,
                  Integrator i = Integrator::kRK4) {
  Stepped out{s, {}};
  l2(DriveLayout::kRearWheelDrive, diff, i)->step(out.s, u, kDt, &out.d);
  return out;
}

// The brake fades out below v_eps (0.5 m/s) and is gone at rest: a braking
// demand at rest leaves the car exactly where it is, for every differential
// (it used to push an open-differential car backwards at full regen torque,
// and a locked axle only until it rolled back). Half of v_eps, half the brake.
TEST(L2LowSpeed, BrakeFadesOutAndNeverDrivesBackwards) {
  for (Differential diff : {Differential::kOpen, Differential::kSpool, Differential::kLsd}) {
    SCOPED_TRACE(static_cast<int>(diff));
    const Stepped rest = step_once(diff, VehicleState{}, DriveInput{0.0, -1000.0});
    EXPECT_EQ(rest.d.drive_torque, 0.0);
    EXPECT_TRUE(rest.d.esc_saturated);
    EXPECT_EQ(rest.d.fx[kRearLeft], 0.0);
    EXPECT_EQ(rest.d.fx[kRearRight], 0.0);
    EXPECT_EQ(rest.s.vel_body.x, 0.0);
    EXPECT_EQ(rest.s.pos.x, 0.0);

    VehicleState slow;
    slow.vel_body.x = 0.25;
    const Stepped half = step_once(diff, slow, DriveInput{0.0, -3.0});
    EXPECT_NEAR(half.d.drive_torque, -0.2, 1e-12);  // half the 0.4 N m regen limit
    EXPECT_NEAR(half.d.fx[kRearLeft], -2.0, 1e-9);
    EXPECT_EQ(bits(half.d.fx[kRearLeft]), bits(half.d.fx[kRearRight]));

    // From v_eps on the brake is the full regen torque, as before.
    VehicleState brisk;
    brisk.vel_body.x = 0.5;
    EXPECT_NEAR(step_once(diff, brisk, DriveInput{0.0, -3.0}).d.drive_torque, -0.4, 1e-12);
  }
}

// Rolling backwards a wheel's slip angle is measured from its rolling line:
// straight back with no sideways motion it is zero whatever the sign of that
// zero (atan2 used to give +pi or -pi, and the lags chased the jump), and a
// sideways velocity gives the slip angle it gives rolling forwards.
TEST(L2LowSpeed, SlipAnglesRollingBackwards) {
  for (double vy : {0.0, -0.0}) {
    VehicleState s;
    s.vel_body = {-3.0, vy, 0.0};
    const Stepped r = step_once(Differential::kOpen, s, DriveInput{});
    for (unsigned i = 0; i < kWheelCount; ++i) {
      EXPECT_EQ(r.d.alpha[i], 0.0) << i;
      EXPECT_EQ(r.d.fy[i], 0.0) << i;
    }
    EXPECT_EQ(r.s.rates.z, 0.0);
    EXPECT_EQ(r.s.vel_body.y, 0.0);
  }
  VehicleState back;
  back.vel_body = {-3.0, 0.1, 0.0};
  VehicleState ahead;
  ahead.vel_body = {3.0, 0.1, 0.0};
  const Stepped b = step_once(Differential::kOpen, back, DriveInput{});
  const Stepped a = step_once(Differential::kOpen, ahead, DriveInput{});
  for (unsigned i = 0; i < kWheelCount; ++i) {
    EXPECT_GT(b.d.alpha[i], 0.0) << i;
    EXPECT_NEAR(b.d.alpha[i], a.d.alpha[i], 1e-3) << i;
  }
  // Steered left while reversing straight back, the front patches slide to
  // the wheels' left: a positive slip angle of about the steer angle.
  VehicleState steered;
  steered.vel_body.x = -3.0;
  steered.steer = 0.2;
  const Stepped st = step_once(Differential::kOpen, steered, DriveInput{0.2, 0.0});
  EXPECT_NEAR(st.d.alpha[kFrontLeft], 0.2, 1e-3);
  EXPECT_NEAR(st.d.alpha[kRearLeft], 0.0, 1e-3);
}

// A locked axle spinning in place (patches at -0.24 and +0.24 m/s, either
// side of zero) resists the spin with up to its full grip, inner wheel pushed
// forwards, outer backwards. The old split divided by the sum of two slip
// stiffnesses of opposite sign, which cancelled to a rounding residue whose
// sign chose the forces, here spinning the car up.
TEST(L2LowSpeed, LockedAxleResistsSpinningInPlace) {
  VehicleState s;
  s.rates.z = 2.0;
  const Stepped open = step_once(Differential::kOpen, s, DriveInput{});
  for (Integrator i : {Integrator::kRK4, Integrator::kSemiImplicitEuler}) {
    SCOPED_TRACE(to_string(i));
    const Stepped spool = step_once(Differential::kSpool, s, DriveInput{}, i);
    EXPECT_GT(spool.d.fx[kRearLeft], 5.0);
    EXPECT_LT(spool.d.fx[kRearRight], -5.0);
    EXPECT_LT(spool.s.rates.z, open.s.rates.z);
  }
}

// A car at rest sliding sideways builds lateral tyre force against the slide
// (the lags relax at the patch speed floored at v_eps); with lags that held at
// zero speed it slid on without any.
TEST(L2LowSpeed, SidewaysSlideAtRestIsResisted) {
  for (Integrator i : {Integrator::kRK4, Integrator::kSemiImplicitEuler}) {
    SCOPED_TRACE(to_string(i));
    auto m = l2(DriveLayout::kRearWheelDrive, Differential::kOpen, i);
    VehicleState s;
    s.vel_body.y = 0.2;
    for (int k = 0; k < 1000; ++k) m->step(s, DriveInput{}, kDt, nullptr);
    EXPECT_LT(std::fabs(s.vel_body.y), 0.1);
    EXPECT_LT(std::fabs(s.vel_body.x), 0.01);
    EXPECT_TRUE(all_finite(s));
  }
}

// With the wheels turned, near rest: a car stopped in a turn settles and
// stays put (the lags relax away instead of pushing it on, and a brake that
// faded out cannot drive it backwards), and a car at rest that turns its
// wheels does not move at all (the steer angle no longer counts as slip at
// rest, where the patch was taken to roll at v_eps along the body axis).
TEST(L2LowSpeed, SteeredWheelsNearRest) {
  struct Case {
    const char* name;
    double v0;     // initial speed [m/s]
    double brake;  // acceleration command after the first second [m/s^2]
    double steer;  // steer command throughout [rad]
  };
  const Case cases[] = {
      {"turn, then brake with the wheels turned", 3.0, -3.0, 0.3},
      {"turn, then brake with the wheels straightened", 3.0, -3.0, 0.0},
      {"turning the wheels at rest", 0.0, 0.0, 0.3},
  };
  for (const Case& c : cases) {
    for (Differential diff : {Differential::kOpen, Differential::kSpool, Differential::kLsd}) {
      for (Integrator i : {Integrator::kRK4, Integrator::kSemiImplicitEuler}) {
        SCOPED_TRACE(testing::Message() << c.name << ", differential " << static_cast<int>(diff)
                                        << ", " << to_string(i));
        auto m = l2(DriveLayout::kRearWheelDrive, diff, i);
        VehicleState s;
        s.vel_body.x = c.v0;
        // One second of turning, then 5 s to settle (in every build: the
        // semi-implicit runs need about 4).
        const long steps = std::lround(6.0 / kDt);
        for (long k = 0; k < steps; ++k) {
          const bool turning = k < 1000 && c.v0 > 0.0;
          m->step(s, DriveInput{turning ? 0.3 : c.steer, turning ? 0.0 : c.brake}, kDt, nullptr);
        }
        EXPECT_TRUE(all_finite(s));
        // Settling, not settled: the semi-implicit scheme decays slowly near
        // rest at this step, close to its stability limit there.
        EXPECT_LT(std::fabs(s.vel_body.x), 5e-3);
        EXPECT_LT(std::fabs(s.vel_body.y), 5e-3);
        EXPECT_LT(std::fabs(s.rates.z), 5e-3);
        if (c.v0 == 0.0) {
          EXPECT_EQ(s.pos.x, 0.0);
          EXPECT_EQ(s.pos.y, 0.0);
          EXPECT_EQ(s.yaw, 0.0);
        }
      }
    }
  }
}

}  // namespace
}  // namespace korvo
