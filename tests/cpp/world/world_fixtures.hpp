#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "korvo/world/track.hpp"

namespace korvo::test {

// A regular polygon of n points on a circle of radius r about the origin,
// counter-clockwise from angle 0: left is inwards.
inline world::Track circle_track(std::size_t n, double r, double w_right, double w_left) {
  std::vector<world::TrackPoint> pts(n);
  for (std::size_t k = 0; k < n; ++k) {
    const double a = 2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n);
    pts[k] = world::TrackPoint{r * std::cos(a), r * std::sin(a), w_right, w_left};
  }
  return world::Track(std::move(pts), "circle");
}

// Straights of length 2a along y = -b (heading +x) and y = +b, joined by half
// circles of radius b, counter-clockwise, starting at (-a, -b); points every
// `step` metres on the straights, 64 per half circle.
inline world::Track oval_track(double a, double b, double step, double w_right, double w_left) {
  std::vector<world::TrackPoint> pts;
  const auto n_s = static_cast<std::size_t>(std::round(2.0 * a / step));
  for (std::size_t k = 0; k < n_s; ++k) {
    pts.push_back({-a + static_cast<double>(k) * step, -b, w_right, w_left});
  }
  for (std::size_t k = 0; k < 64; ++k) {
    const double t = -std::numbers::pi / 2.0 + std::numbers::pi * static_cast<double>(k) / 64.0;
    pts.push_back({a + b * std::cos(t), b * std::sin(t), w_right, w_left});
  }
  for (std::size_t k = 0; k < n_s; ++k) {
    pts.push_back({a - static_cast<double>(k) * step, b, w_right, w_left});
  }
  for (std::size_t k = 0; k < 64; ++k) {
    const double t = std::numbers::pi / 2.0 + std::numbers::pi * static_cast<double>(k) / 64.0;
    pts.push_back({-a + b * std::cos(t), b * std::sin(t), w_right, w_left});
  }
  return world::Track(std::move(pts), "oval");
}

// A ring of free cells about (cx, cy) between radii r_in and r_out [m] on a
// grid of n x n cells of `res` metres with its lower-left corner at the
// origin; every other cell is wall. Cells are free where their centres lie
// in the ring.
inline world::OccupancyGrid ring_grid(std::size_t n, double res, double cx, double cy, double r_in,
                                      double r_out) {
  world::OccupancyGrid g;
  g.width = g.height = n;
  g.resolution = res;
  g.free.resize(n * n);
  for (std::size_t row = 0; row < n; ++row) {
    for (std::size_t col = 0; col < n; ++col) {
      const double x = (static_cast<double>(col) + 0.5) * res;
      const double y = (static_cast<double>(n - 1 - row) + 0.5) * res;
      const double r = std::hypot(x - cx, y - cy);
      g.free[row * n + col] = r > r_in && r < r_out;
    }
  }
  return g;
}

// Sets the cells whose centres lie within `radius` of (x, y) to `value`.
inline void paint(world::OccupancyGrid& g, double x, double y, double radius, std::uint8_t value) {
  for (std::size_t row = 0; row < g.height; ++row) {
    for (std::size_t col = 0; col < g.width; ++col) {
      const double cx = (static_cast<double>(col) + 0.5) * g.resolution;
      const double cy = (static_cast<double>(g.height - 1 - row) + 0.5) * g.resolution;
      if (std::hypot(cx - x, cy - y) < radius) g.free[row * g.width + col] = value;
    }
  }
}

// Whether (x, y) lies inside an odd number of the track's wall loops,
// counted over every wall segment by the ray towards +x.
inline bool inside_walls(const world::Track& t, double x, double y) {
  bool inside = false;
  for (std::size_t k = 0; k < t.boundary_count(); ++k) {
    const auto loop = t.boundary(k);
    for (std::size_t i = 0; i < loop.size(); ++i) {
      const Vec2 a = loop[i], b = loop[(i + 1) % loop.size()];
      if ((a.y > y) == (b.y > y)) continue;
      const double cross_x = a.x + (y - a.y) * (b.x - a.x) / (b.y - a.y);
      if (cross_x > x) inside = !inside;
    }
  }
  return inside;
}

}  // namespace korvo::test
