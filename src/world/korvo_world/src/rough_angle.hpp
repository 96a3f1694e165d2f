#pragma once

// The angle of a point as atan2 gives it, to within a few nanoradians and at
// a fraction of its cost: the range scan places segment ends among its beams
// with it and calls atan2 only where the difference could matter.

#include <cmath>
#include <limits>

#include "geometry.hpp"

namespace korvo::world::detail {

// Bound on |rough_angle(p) - atan2(p.y, p.x)| [rad] wherever rough_angle is
// not NaN.
inline constexpr double kRoughAngleError = 2.5e-9;

// atan(w) for w = small / big in [0, 1] as w * poly(w^2), a fit of degree 9
// in w^2 whose error, evaluated as below, stays under 1.8e-9 rad (checked
// against atan on 10^7 + 1 evenly spaced w; it changes by less than 1e-13
// from one to the next); the quotient, the turns by a quarter or a half and
// atan2's own error add less than 1e-14. The sign is the sign bit of p.y, as
// atan2's is. NaN when neither coordinate reaches 1e-150 [m], where the
// quotient could lose its precision.
inline double rough_angle(Vec2 p) {
  const double ax = std::fabs(p.x), ay = std::fabs(p.y);
  const bool steep = ay > ax;
  const double big = steep ? ay : ax, small = steep ? ax : ay;
  if (!(big >= 1e-150)) return std::numeric_limits<double>::quiet_NaN();
  const double w = small / big, s = w * w, s2 = s * s, s4 = s2 * s2;
  // Coefficients of s^0 to s^9 in pairs, then pairs of pairs (fewer
  // dependent steps than one product and sum after the other).
  const double p01 = 0.9999999975460202 + s * -0.3333328229551161;
  const double p23 = 0.19998230640368453 + s * -0.1426157368019691;
  const double p45 = 0.10940198964682023 + s * -0.08372063946778213;
  const double p67 = 0.057463557828419734 + s * -0.030717508886034486;
  const double p89 = 0.010680719437095459 + s * -0.0017437011419575918;
  const double poly = ((p01 + s2 * p23) + s4 * (p45 + s2 * p67)) + (s4 * s4) * p89;
  double t = w * poly;
  if (steep) t = 0.5 * kPi - t;
  if (p.x < 0.0) t = kPi - t;
  return std::signbit(p.y) ? -t : t;
}

}  // namespace korvo::world::detail
