#pragma once

// Geometry shared by the track's files: vector arithmetic, orientation and
// segment tests, and the constants of the edge chunks.

#include <cmath>
#include <cstddef>
#include <numbers>

#include "korvo/math.hpp"

namespace korvo::world::detail {

constexpr double kPi = std::numbers::pi;
constexpr std::size_t kChunk = 24;      // wall segments per scan chunk
constexpr double kMaxCoordinate = 1e6;  // [m]

inline double cross(Vec2 a, Vec2 b) {
  return (a.x * b.y) - (a.y * b.x);
}
inline double dot(Vec2 a, Vec2 b) {
  return (a.x * b.x) + (a.y * b.y);
}
inline Vec2 sub(Vec2 a, Vec2 b) {
  return Vec2{a.x - b.x, a.y - b.y};
}

// Sign of the turn a -> b -> c: positive counter-clockwise, 0 collinear.
inline int orient(Vec2 a, Vec2 b, Vec2 c) {
  const double v = cross(sub(b, a), sub(c, a));
  return (v > 0.0) - (v < 0.0);
}
inline bool on_segment(Vec2 a, Vec2 b, Vec2 p) {
  return std::fmin(a.x, b.x) <= p.x && p.x <= std::fmax(a.x, b.x) && std::fmin(a.y, b.y) <= p.y &&
         p.y <= std::fmax(a.y, b.y);
}
// Closed segments a-b and c-d share a point (touching counts). Boxes first:
// for nearly collinear segments the orientation signs are rounding noise, and
// disjoint boxes settle those.
inline bool segments_meet(Vec2 a, Vec2 b, Vec2 c, Vec2 d) {
  if (std::fmax(a.x, b.x) < std::fmin(c.x, d.x) || std::fmax(c.x, d.x) < std::fmin(a.x, b.x) ||
      std::fmax(a.y, b.y) < std::fmin(c.y, d.y) || std::fmax(c.y, d.y) < std::fmin(a.y, b.y)) {
    return false;
  }
  const int o1 = orient(a, b, c), o2 = orient(a, b, d), o3 = orient(c, d, a), o4 = orient(c, d, b);
  if (o1 != o2 && o3 != o4) return true;
  return (o1 == 0 && on_segment(a, b, c)) || (o2 == 0 && on_segment(a, b, d)) ||
         (o3 == 0 && on_segment(c, d, a)) || (o4 == 0 && on_segment(c, d, b));
}

// Larger of a and b, b when a is NaN and a when b is: std::fmax up to the
// sign of a zero result, without a library call.
inline double larger(double a, double b) {
  return b > a || a != a ? b : a;
}

// Square of the distance from p to the box, 0 inside.
inline double box_d2(double x0, double y0, double x1, double y1, Vec2 p) {
  const double dx = larger(larger(x0 - p.x, 0.0), p.x - x1);
  const double dy = larger(larger(y0 - p.y, 0.0), p.y - y1);
  return (dx * dx) + (dy * dy);
}

}  // namespace korvo::world::detail
