#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "korvo/conventions.hpp"
#include "korvo/tyre.hpp"
#include "test_util.hpp"

namespace korvo {
namespace {

using test::bits;

// The default car's front tyre: half the front axle stiffness at the static
// load of one front wheel.
MfLite default_front_tyre() {
  const double fz_nom = 0.5 * (((kGravity * 3.5) * 0.16) * (1.0 / 0.32));
  return make_mf_lite(TyreCoefficients{}, 210.0, fz_nom);
}

TEST(Tyre, BuildDerivesStiffnessFactor) {
  const MfLite t = default_front_tyre();
  EXPECT_NEAR(t.fz_nom, 8.5808, 1e-4);
  EXPECT_NEAR(t.b, 13.2431, 1e-4);
  EXPECT_EQ(bits(t.b), bits(210.0 / ((1.1 * 1.68) * t.fz_nom)));
  EXPECT_EQ(t.c, 1.68);
  EXPECT_EQ(t.e, 0.42);
  EXPECT_EQ(t.mu_x0, 1.2);
  // At its own load the tyre reproduces the stiffness it was built from.
  EXPECT_NEAR(cornering_stiffness_at_load(t, t.fz_nom), 210.0, 1e-12);
  EXPECT_EQ(cornering_stiffness_at_load(t, 0.0), 0.0);
}

TEST(Tyre, LateralForceIsOddWithIsoSign) {
  const MfLite t = default_front_tyre();
  EXPECT_EQ(bits(mf_lite_fy(t, 0.0, t.fz_nom)), bits(-0.0));
  for (double a : {1e-6, 0.01, 0.05, 0.2, 0.7, 1.5, 3.0}) {
    const double fy = mf_lite_fy(t, a, t.fz_nom);
    EXPECT_LT(fy, 0.0) << a;
    EXPECT_EQ(bits(fy), bits(-mf_lite_fy(t, -a, t.fz_nom))) << a;
  }
  // Small-slip slope equals the cornering stiffness.
  EXPECT_NEAR(-mf_lite_fy(t, 1e-7, t.fz_nom) / 1e-7, 210.0, 1e-3);
  // Without load there is no force, only a signed zero.
  EXPECT_EQ(mf_lite_fy(t, 0.1, 0.0), 0.0);
  EXPECT_EQ(mf_lite_fy(t, 0.1, -3.0), 0.0);
}

TEST(Tyre, FallingBranchNeverExceedsPeak) {
  const MfLite t = default_front_tyre();
  const double peak = peak_lateral_force(t, t.fz_nom);
  double largest = 0.0;
  double alpha_at_largest = 0.0;
  for (int i = 1; i <= 3000; ++i) {
    const double a = i * 0.0005;
    const double mag = std::fabs(mf_lite_fy(t, a, t.fz_nom));
    EXPECT_LE(mag, peak) << a;
    if (mag > largest) {
      largest = mag;
      alpha_at_largest = a;
    }
  }
  EXPECT_NEAR(largest, peak, 1e-6 * peak);
  // Past the peak the force falls (C > 1 gives a falling branch).
  EXPECT_LT(std::fabs(mf_lite_fy(t, 1.5, t.fz_nom)), 0.95 * largest);
  EXPECT_LT(alpha_at_largest, 0.5);
}

TEST(Tyre, PeaksAndLoadSensitivity) {
  const MfLite t = default_front_tyre();
  struct Case {
    double fz;
    double lateral;
    double longitudinal;
  };
  const double n = t.fz_nom;
  const Case cases[] = {
      {0.0, 0.0, 0.0},
      {-5.0, 0.0, 0.0},
      {n, 1.1 * n, 1.2 * n},
      {2.0 * n, std::pow(2.0, -0.15) * 1.1 * 2.0 * n, std::pow(2.0, -0.15) * 1.2 * 2.0 * n},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(peak_lateral_force(t, c.fz), c.lateral, 1e-12) << c.fz;
    EXPECT_NEAR(peak_longitudinal_force(t, c.fz), c.longitudinal, 1e-12) << c.fz;
  }
  EXPECT_NEAR(peak_lateral_force(t, 2.0 * n) / (1.1 * 2.0 * n), 0.901, 5e-4);
  EXPECT_TRUE(std::isnan(peak_lateral_force(t, std::nan(""))));
  // A default tyre (b = 0) produces no lateral force.
  EXPECT_EQ(mf_lite_fy(MfLite{}, 0.3, 1.0), -0.0);
}

TEST(Tyre, FrictionEllipseCases) {
  struct Case {
    double fx, fy, fx_max, fy_max;
    double out_fx, out_fy;
    bool saturated;
  };
  const Case cases[] = {
      {0, 5, 10, 5, 0, 5, false},  // on the ellipse
      {0, 10, 10, 5, 0, 5, true},  // outside: scaled back
      {1, 0, 0, 5, 0, 0, true},    // no budget, something demanded
      {0, 0, 0, 5, 0, 0, false},   // no budget, nothing demanded
      {0, 1, 5, -1, 0, 0, true},   // negative budget counts as none
      {1, 0, 2, 2, 1, 0, false},  {-6, 8, 6, 8, -6 / std::sqrt(2.0), 8 / std::sqrt(2.0), true},
  };
  for (const Case& c : cases) {
    const CombinedForce f = friction_ellipse(c.fx, c.fy, c.fx_max, c.fy_max);
    EXPECT_NEAR(f.fx, c.out_fx, 1e-12) << c.fx << "," << c.fy;
    EXPECT_NEAR(f.fy, c.out_fy, 1e-12) << c.fx << "," << c.fy;
    EXPECT_EQ(f.saturated, c.saturated) << c.fx << "," << c.fy;
  }
  // Scaled back exactly onto the ellipse.
  const CombinedForce f = friction_ellipse(30.0, -40.0, 10.0, 20.0);
  EXPECT_NEAR(std::hypot(f.fx / 10.0, f.fy / 20.0), 1.0, 1e-15);
  EXPECT_GT(f.fx, 0.0);
  EXPECT_LT(f.fy, 0.0);
}

// The ellipse as a plain reading of its rule: the demand's length by hypot,
// compared with 1.
CombinedForce ellipse_by_length(double fx, double fy, double fx_max, double fy_max) {
  CombinedForce out;
  if (fx_max <= 0.0 || fy_max <= 0.0) {
    out.saturated = (fx != 0.0 || fy != 0.0);
    return out;
  }
  const double demand = std::hypot(fx / fx_max, fy / fy_max);
  if (demand <= 1.0) return {fx, fy, false};
  const double scale = 1.0 / demand;
  return {scale * fx, scale * fy, true};
}

// Demands inside the ellipse skip its length; every result must still be the
// one the length gives, bit for bit, most of all just inside and just outside
// the boundary where the shortcut hands over.
TEST(Tyre, FrictionEllipseMatchesItsLengthBitForBit) {
  std::mt19937_64 gen(20261215);
  std::uniform_real_distribution<double> angle(-3.2, 3.2);
  std::uniform_real_distribution<double> near_one(0.99, 1.01);
  std::uniform_real_distribution<double> anywhere(0.0, 1.2);
  std::uniform_real_distribution<double> budget(1.0, 60.0);
  std::vector<std::array<double, 4>> demands;
  for (int n = 0; n < 200000; ++n) {
    const double fx_max = budget(gen);
    const double fy_max = budget(gen);
    const double a = angle(gen);
    const double len = (n % 2 == 0) ? near_one(gen) : anywhere(gen);
    demands.push_back({len * std::cos(a) * fx_max, len * std::sin(a) * fy_max, fx_max, fy_max});
  }
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Lengths at 1 and one rounding either side of the shortcut's bound, tiny
  // and huge demands, infinities and NaNs.
  for (double v : {1.0, std::sqrt(0.99), std::nextafter(std::sqrt(0.99), 1.0), 0.995, 1e-300, 1e300,
                   inf, -inf, nan}) {
    demands.push_back({v, 0.0, 1.0, 1.0});
    demands.push_back({0.0, v, 1.0, 1.0});
    demands.push_back({v, v, 1.0, 1.0});
    demands.push_back({v * std::sqrt(0.5), v * std::sqrt(0.5), 1.0, 1.0});
  }
  int mismatches = 0;
  for (const auto& d : demands) {
    const CombinedForce got = friction_ellipse(d[0], d[1], d[2], d[3]);
    const CombinedForce want = ellipse_by_length(d[0], d[1], d[2], d[3]);
    if (bits(got.fx) != bits(want.fx) || bits(got.fy) != bits(want.fy) ||
        got.saturated != want.saturated) {
      if (++mismatches <= 5) ADD_FAILURE() << d[0] << ", " << d[1] << " / " << d[2] << ", " << d[3];
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// The shapes of several slips at once are the shapes one at a time, bit for
// bit, whatever the slip and coefficients (large, tiny, negative, NaN).
TEST(Tyre, ShapesOfManySlipsAreTheShapesOfEach) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double b[5] = {12.5, 12.5, 9.75, 0.0, 1e3};
  const double c[5] = {1.68, 1.68, 1.3, 1.9, 1.1};
  const double e[5] = {0.42, -2.0, 1.0, 0.42, 0.0};
  const double slips[][5] = {
      {0.0, -0.0, 1e-300, -1e-300, 5e-324},
      {0.05, -0.05, 0.3, -1.2, 3.0},
      {1e6, -1e6, nan, std::numeric_limits<double>::infinity(), 0.7},
  };
  for (const auto& slip : slips) {
    double out[5];
    mf_shapes<5>(b, c, e, slip, out);
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(bits(out[i]), bits(mf_shape(b[i], c[i], e[i], slip[i]))) << i << " " << slip[i];
    }
  }
}

}  // namespace
}  // namespace korvo
