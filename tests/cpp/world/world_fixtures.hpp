#pragma once

#include <cmath>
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

}  // namespace korvo::test
