#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "korvo/conventions.hpp"
#include "korvo/load_transfer.hpp"
#include "korvo/params.hpp"
#include "korvo/relaxation.hpp"
#include "test_util.hpp"

namespace korvo {
namespace {

using test::bits;

double weight(const VehicleParams& p) {
  return kGravity * p.mass;
}

// A car with its CoG well forward and high, so every floor is easy to reach.
VehicleParams nose_heavy() {
  VehicleParams p;
  p.lf = 0.10;
  p.lr = 0.22;
  p.h_cog = 0.5;
  p.track_front = 0.20;
  p.track_rear = 0.26;
  return p;
}

TEST(LoadTransfer, StaticSplitFollowsTheCog) {
  // Equal lever arms: every patch carries a quarter of the weight.
  const VehicleParams p;
  const WheelLoads even = static_loads(p);
  for (double fz : even.fz) EXPECT_NEAR(fz, 0.25 * weight(p), 1e-12);
  EXPECT_NEAR(even.fz_front, 17.16, 0.01);

  // CoG nearer the front axle: the front carries lr / L of the weight.
  const VehicleParams q = nose_heavy();
  const WheelLoads w = static_loads(q);
  EXPECT_NEAR(w.fz_front, weight(q) * 0.22 / 0.32, 1e-12);
  EXPECT_NEAR(w.fz_front + w.fz_rear, weight(q), 1e-12);
  EXPECT_EQ(bits(w.fz[kFrontLeft]), bits(w.fz[kFrontRight]));
  EXPECT_EQ(bits(w.fz[kRearLeft]), bits(w.fz[kRearRight]));
  EXPECT_EQ(w.transfer_long, 0.0);
  EXPECT_EQ(w.transfer_lat, 0.0);
  EXPECT_FALSE(w.wheel_lifted);
}

TEST(LoadTransfer, NoSpecificForceGivesStaticLoadsBitForBit) {
  for (const VehicleParams& p : {VehicleParams{}, nose_heavy()}) {
    const WheelLoads s = static_loads(p);
    for (double a : {0.0, -0.0}) {
      const WheelLoads q = quasi_static_loads(p, a, a);
      for (unsigned i = 0; i < kWheelCount; ++i) EXPECT_EQ(bits(q.fz[i]), bits(s.fz[i])) << i;
      EXPECT_EQ(bits(q.fz_front), bits(s.fz_front));
      EXPECT_EQ(bits(q.fz_rear), bits(s.fz_rear));
      EXPECT_EQ(q.transfer_long, 0.0);
      EXPECT_EQ(q.transfer_lat, 0.0);
      EXPECT_FALSE(q.wheel_lifted);
    }
  }
}

// Over a grid of specific forces, from gentle to far past tipping: no patch
// is ever negative, the patches add up to their axle and the axles to the
// weight, the transfers have the sign of the force, and wheel_lifted says
// whether a floor applied.
TEST(LoadTransfer, LoadsBalanceAndNeverGoNegative) {
  for (const VehicleParams& p : {VehicleParams{}, nose_heavy()}) {
    const WheelLoads s = static_loads(p);
    for (double ax : {-80.0, -25.0, -6.0, 0.0, 2.5, 9.0, 30.0, 90.0}) {
      for (double ay : {-60.0, -12.0, -1.5, 0.0, 4.0, 20.0, 70.0}) {
        const WheelLoads w = quasi_static_loads(p, ax, ay);
        SCOPED_TRACE(testing::Message() << "ax " << ax << " ay " << ay);
        bool any_zero = false;
        for (double fz : w.fz) {
          EXPECT_GE(fz, 0.0);
          any_zero = any_zero || fz == 0.0;
        }
        EXPECT_NEAR(w.fz[kFrontLeft] + w.fz[kFrontRight], w.fz_front, 1e-12);
        EXPECT_NEAR(w.fz[kRearLeft] + w.fz[kRearRight], w.fz_rear, 1e-12);
        EXPECT_NEAR(w.fz_front + w.fz_rear, weight(p), 1e-12);
        EXPECT_EQ(bits(w.transfer_long), bits(s.fz_front - w.fz_front));
        // Load moves back under acceleration, and right under a leftward
        // specific force.
        EXPECT_EQ(w.transfer_long < 0.0, ax < 0.0);
        EXPECT_EQ(w.transfer_long > 0.0, ax > 0.0);
        EXPECT_EQ(w.transfer_lat < 0.0, ay < 0.0);
        EXPECT_EQ(w.transfer_lat > 0.0, ay > 0.0);
        EXPECT_EQ(w.wheel_lifted, any_zero);
      }
    }
  }
}

TEST(LoadTransfer, FloorsMoveTheWholeAxleOrWheelLoad) {
  const VehicleParams p;
  const WheelLoads s = static_loads(p);
  const double g = weight(p);
  // Past tipping an axle's whole load lands on its outer wheel.
  const double front_axle = s.fz_front;
  const double rear_axle = s.fz_rear;
  struct Case {
    const char* name;
    double ax;
    double ay;
    std::array<double, 4> fz;
    double transfer_long;
    double transfer_lat;
  };
  const Case cases[] = {
      // The rear would go negative: the front carries the whole car.
      {"hard braking", -60.0, 0.0, {0.5 * g, 0.5 * g, 0.0, 0.0}, s.fz_front - g, 0.0},
      // The front would go negative: the rear carries the whole car.
      {"hard launch", 60.0, 0.0, {0.0, 0.0, 0.5 * g, 0.5 * g}, s.fz_front, 0.0},
      // Past the tipping point of both axles: the outer wheels carry everything.
      {"left past tipping", 0.0, 40.0, {0.0, front_axle, 0.0, rear_axle}, 0.0, 0.5 * g},
      {"right past tipping", 0.0, -40.0, {front_axle, 0.0, rear_axle, 0.0}, 0.0, -0.5 * g},
      // Both at once: one wheel carries the car.
      {"braking left", -60.0, 40.0, {0.0, g, 0.0, 0.0}, s.fz_front - g, 0.5 * g},
  };
  for (const Case& c : cases) {
    const WheelLoads w = quasi_static_loads(p, c.ax, c.ay);
    for (unsigned i = 0; i < kWheelCount; ++i) {
      EXPECT_NEAR(w.fz[i], c.fz[i], 1e-12) << c.name << " wheel " << i;
    }
    EXPECT_NEAR(w.transfer_long, c.transfer_long, 1e-12) << c.name;
    EXPECT_NEAR(w.transfer_lat, c.transfer_lat, 1e-12) << c.name;
    EXPECT_TRUE(w.wheel_lifted) << c.name;
  }
  // Braking floors at exactly the weight, which is static front plus rear.
  const WheelLoads braking = quasi_static_loads(p, -60.0, 0.0);
  EXPECT_EQ(bits(braking.fz_front), bits(g));
  EXPECT_NEAR(braking.transfer_long, -s.fz_rear, 1e-12);
  EXPECT_EQ(bits(quasi_static_loads(p, 60.0, 0.0).transfer_long), bits(s.fz_front));
}

TEST(Relaxation, RateDrivesTheLagTowardTheSlipAngle) {
  struct Case {
    double alpha;
    double lag;
    double vx;
    double sigma;
    double rate;
  };
  const Case cases[] = {
      {0.1, 0.0, 5.0, 0.08, 6.25},   // 62.5 1/s times 0.1 rad
      {-0.1, 0.05, 2.0, 0.1, -3.0},  // the lag falls toward the slip angle
      {0.3, -0.2, 0.0, 0.08, 0.0},   // at rest the lag holds
      {0.0, 0.0, 12.0, 0.08, 0.0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(relaxation_rate(c.alpha, c.lag, c.vx, c.sigma), c.rate, 1e-12)
        << c.alpha << " " << c.lag << " " << c.vx;
    // The direction of travel does not matter.
    EXPECT_EQ(bits(relaxation_rate(c.alpha, c.lag, -c.vx, c.sigma)),
              bits(relaxation_rate(c.alpha, c.lag, c.vx, c.sigma)));
  }
}

// The lag closes 1 - 1/e of the gap within one relaxation length of rolled
// distance, whatever the speed.
TEST(Relaxation, OneRelaxationLengthClosesOneTimeConstant) {
  const double sigma = 0.08;
  const double alpha = 0.05;
  for (double v : {-8.0, 0.7, 3.0}) {
    const double duration = sigma / std::fabs(v);
    const int n = 20000;
    const double dt = duration / n;
    double lag = 0.0;
    for (int k = 0; k < n; ++k) lag += dt * relaxation_rate(alpha, lag, v, sigma);
    EXPECT_NEAR(lag, alpha * (1.0 - std::exp(-1.0)), 1e-6) << v;
  }
}

}  // namespace
}  // namespace korvo
