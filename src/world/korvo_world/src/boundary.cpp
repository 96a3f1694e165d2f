#include "korvo/world/track.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "geometry.hpp"
#include "korvo/sim/hash.hpp"

namespace korvo::world {

using namespace detail;

Track::Track(std::vector<TrackPoint> points, std::string name, std::string source,
             std::vector<std::size_t> lines)
    : name_(std::move(name)), points_(std::move(points)) {
  const std::size_t n = points_.size();
  if (source.empty()) source = "points";
  const auto line_of = [&](std::size_t row) {
    return row < lines.size() ? lines[row] : row + 1;
  };
  const auto fail = [&](std::size_t row, const std::string& why) {
    throw std::invalid_argument("korvo_world: " + source + ":" + std::to_string(line_of(row)) +
                                ": " + why);
  };
  if (n < 3) {
    throw std::invalid_argument("korvo_world: " + source + ":" +
                                std::to_string(n == 0 ? (lines.empty() ? 1 : lines.back())
                                                      : line_of(n - 1)) +
                                ": too few points: a closed centre line needs at least 3, got " +
                                std::to_string(n));
  }
  if (n > std::numeric_limits<std::uint32_t>::max() / 2) fail(n - 1, "too many points");
  for (std::size_t i = 0; i < n; ++i) {
    const TrackPoint& p = points_[i];
    // Bounded so that lengths, the grid and every scan stay finite.
    if (!(std::fabs(p.x) <= kMaxCoordinate) || !(std::fabs(p.y) <= kMaxCoordinate)) {
      fail(i, "x_m and y_m must be finite and within 1e6 m of the origin");
    }
    if (!(p.w_right > 0.0) || !(p.w_right <= kMaxCoordinate)) {
      fail(i, "w_tr_right_m must be positive and at most 1e6 m, got " + std::to_string(p.w_right));
    }
    if (!(p.w_left > 0.0) || !(p.w_left <= kMaxCoordinate)) {
      fail(i, "w_tr_left_m must be positive and at most 1e6 m, got " + std::to_string(p.w_left));
    }
  }

  centre_.resize(n);
  for (std::size_t i = 0; i < n; ++i) centre_[i] = Vec2{points_[i].x, points_[i].y};
  dir_.resize(n);
  seg_len_.resize(n);
  s_.resize(n + 1);
  s_[0] = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const Vec2 e = sub(centre_[(i + 1) % n], centre_[i]);
    const double len = std::hypot(e.x, e.y);
    if (!(len > 0.0)) {
      fail((i + 1) % n, i + 1 == n ? "repeats the first point (the last point joins the first by itself)"
                                   : "repeats the previous point");
    }
    seg_len_[i] = len;
    dir_[i] = Vec2{e.x / len, e.y / len};
    s_[i + 1] = s_[i] + len;
  }
  length_ = s_[n];

  // Edge points along the bisector normal of the two segments meeting there.
  left_.resize(n);
  right_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Vec2 u = dir_[(i + n - 1) % n], v = dir_[i];
    Vec2 t{u.x + v.x, u.y + v.y};
    double tn = std::hypot(t.x, t.y);
    if (!(tn > 1e-9)) fail(i, "the centre line turns back on itself");
    t = Vec2{t.x / tn, t.y / tn};
    const Vec2 nl{-t.y, t.x};
    left_[i] = Vec2{centre_[i].x + points_[i].w_left * nl.x, centre_[i].y + points_[i].w_left * nl.y};
    right_[i] =
        Vec2{centre_[i].x - points_[i].w_right * nl.x, centre_[i].y - points_[i].w_right * nl.y};
  }
  // An edge that runs backwards in a bend means a width larger than the bend's radius.
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t j = (i + 1) % n;
    if (dot(sub(left_[j], left_[i]), dir_[i]) <= 0.0) {
      fail(j, "the left edge folds back: w_tr_left_m is larger than the bend's radius");
    }
    if (dot(sub(right_[j], right_[i]), dir_[i]) <= 0.0) {
      fail(j, "the right edge folds back: w_tr_right_m is larger than the bend's radius");
    }
  }

  build_index();

  // Non-adjacent centre segments must not meet, nor may edges cross.
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t i1 = (i + 1) % n;
    const Vec2 a = centre_[i], b = centre_[i1];
    std::size_t ci0, cj0, ci1, cj1;
    const double x0 = std::fmin(std::fmin(left_[i].x, left_[i1].x), std::fmin(right_[i].x, right_[i1].x));
    const double x1 = std::fmax(std::fmax(left_[i].x, left_[i1].x), std::fmax(right_[i].x, right_[i1].x));
    const double y0 = std::fmin(std::fmin(left_[i].y, left_[i1].y), std::fmin(right_[i].y, right_[i1].y));
    const double y1 = std::fmax(std::fmax(left_[i].y, left_[i1].y), std::fmax(right_[i].y, right_[i1].y));
    if (!cell_range(x0, y0, x1, y1, ci0, cj0, ci1, cj1)) continue;
    for (std::size_t cj = cj0; cj <= cj1; ++cj) {
      for (std::size_t ci = ci0; ci <= ci1; ++ci) {
        const std::size_t c = cj * nx_ + ci;
        for (std::uint32_t k = cell_start_[c]; k < cell_start_[c + 1]; ++k) {
          const std::size_t j = cell_items_[k];
          if (j <= i) continue;
          const std::size_t j1 = (j + 1) % n;
          const bool adjacent = j == i1 || j1 == i;
          if (!adjacent && segments_meet(a, b, centre_[j], centre_[j1])) {
            fail(j, "the centre line crosses itself (segment from line " +
                        std::to_string(line_of(i)) + " meets the one from line " +
                        std::to_string(line_of(j)) + ")");
          }
          const bool edges_cross =
              (!adjacent && (segments_meet(left_[i], left_[i1], left_[j], left_[j1]) ||
                             segments_meet(right_[i], right_[i1], right_[j], right_[j1]))) ||
              segments_meet(left_[i], left_[i1], right_[j], right_[j1]) ||
              segments_meet(right_[i], right_[i1], left_[j], left_[j1]);
          if (edges_cross) {
            fail(j, "the track's edges overlap (near the segments from lines " +
                        std::to_string(line_of(i)) + " and " + std::to_string(line_of(j)) + ")");
          }
        }
      }
    }
  }
}

std::string Track::digest() const {
  sim::TrajectoryHash h;
  for (const TrackPoint& p : points_) {
    h.update(p.x);
    h.update(p.y);
    h.update(p.w_right);
    h.update(p.w_left);
  }
  return h.hex();
}

}  // namespace korvo::world
