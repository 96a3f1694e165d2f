#include "korvo/world/track.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <stdexcept>

#include "geometry.hpp"

namespace korvo::world {

using namespace detail;

void Track::build_index() {
  const std::size_t n = centre_.size();
  double x0 = centre_[0].x, x1 = x0, y0 = centre_[0].y, y1 = y0;
  double widest = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    for (const Vec2 p : {left_[i], right_[i], centre_[i]}) {
      x0 = std::fmin(x0, p.x);
      x1 = std::fmax(x1, p.x);
      y0 = std::fmin(y0, p.y);
      y1 = std::fmax(y1, p.y);
    }
    widest = std::fmax(widest, points_[i].w_left + points_[i].w_right);
  }
  // Cells a quarter of the track's width (or a segment's length, if longer)
  // hold a few segments each; the grid is enlarged when that would give more
  // than about 64 cells per segment.
  cell_ = std::fmax(widest / 4.0, length_ / static_cast<double>(n));
  const double margin = 2.0 * cell_;
  gx0_ = x0 - margin;
  gy0_ = y0 - margin;
  for (;;) {
    nx_ = static_cast<std::size_t>(std::ceil((x1 + margin - gx0_) / cell_)) + 1;
    ny_ = static_cast<std::size_t>(std::ceil((y1 + margin - gy0_) / cell_)) + 1;
    if (nx_ * ny_ <= 64 * n + 4096) break;
    cell_ *= 2.0;
  }
  // Three lists per cell, each in compressed rows: the quadrilaterals whose
  // boxes overlap it (containment), the centre segments whose boxes overlap
  // it (projection) and the edge segments whose boxes overlap it (item 2i is
  // the left edge of segment i, 2i + 1 the right; contacts).
  struct Box {
    double x0, y0, x1, y1;
  };
  const auto box_of = [](std::initializer_list<Vec2> pts) {
    Box b{pts.begin()->x, pts.begin()->y, pts.begin()->x, pts.begin()->y};
    for (const Vec2 p : pts) {
      b.x0 = std::fmin(b.x0, p.x);
      b.x1 = std::fmax(b.x1, p.x);
      b.y0 = std::fmin(b.y0, p.y);
      b.y1 = std::fmax(b.y1, p.y);
    }
    return b;
  };
  const auto fill = [&](std::size_t count_items, auto&& bounds, std::vector<std::uint32_t>& start,
                        std::vector<std::uint32_t>& items) {
    const auto each_cell = [&](std::size_t k, auto&& fn) {
      const Box b = bounds(k);
      std::size_t ci0, cj0, ci1, cj1;
      cell_range(b.x0, b.y0, b.x1, b.y1, ci0, cj0, ci1, cj1);
      for (std::size_t cj = cj0; cj <= cj1; ++cj) {
        for (std::size_t ci = ci0; ci <= ci1; ++ci) fn(cj * nx_ + ci);
      }
    };
    std::vector<std::uint32_t> count(nx_ * ny_ + 1, 0);
    for (std::size_t k = 0; k < count_items; ++k) each_cell(k, [&](std::size_t c) { ++count[c + 1]; });
    for (std::size_t c = 0; c < nx_ * ny_; ++c) count[c + 1] += count[c];
    start = count;
    items.resize(start.back());
    for (std::size_t k = 0; k < count_items; ++k) {
      each_cell(k, [&](std::size_t c) { items[count[c]++] = static_cast<std::uint32_t>(k); });
    }
  };
  fill(
      n, [&](std::size_t i) {
        const std::size_t j = (i + 1) % n;
        return box_of({left_[i], left_[j], right_[i], right_[j]});
      },
      cell_start_, cell_items_);
  fill(
      n, [&](std::size_t i) { return box_of({centre_[i], centre_[(i + 1) % n]}); }, centre_start_,
      centre_items_);
  fill(
      2 * n, [&](std::size_t k) {
        const std::size_t i = k / 2, j = (i + 1) % n;
        return k % 2 == 0 ? box_of({left_[i], left_[j]}) : box_of({right_[i], right_[j]});
      },
      edge_start_, edge_items_);

  chunks_.clear();
  for (std::size_t b = 0; b < n; b += kChunk) {
    const std::size_t e = std::min(n, b + kChunk);
    Chunk ch{left_[b].x, left_[b].y, left_[b].x, left_[b].y, 0.0, 0.0, 0.0,
             static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(e)};
    for (std::size_t k = b; k <= e; ++k) {
      for (const Vec2 p : {left_[k % n], right_[k % n]}) {
        ch.x0 = std::fmin(ch.x0, p.x);
        ch.x1 = std::fmax(ch.x1, p.x);
        ch.y0 = std::fmin(ch.y0, p.y);
        ch.y1 = std::fmax(ch.y1, p.y);
      }
    }
    ch.cx = 0.5 * (ch.x0 + ch.x1);
    ch.cy = 0.5 * (ch.y0 + ch.y1);
    ch.radius = 0.5 * std::hypot(ch.x1 - ch.x0, ch.y1 - ch.y0);
    chunks_.push_back(ch);
  }
  // Half the mean chunk radius: the first band holds the chunks about the
  // sensor, whose edges hide most of the rest.
  double radii = 0.0;
  for (const Chunk& ch : chunks_) radii += ch.radius;
  band_ = std::fmax(0.5 * radii / static_cast<double>(chunks_.size()), 1e-6);
}

bool Track::cell_range(double x0, double y0, double x1, double y1, std::size_t& i0, std::size_t& j0,
                       std::size_t& i1, std::size_t& j1) const {
  const double fx0 = std::floor((x0 - gx0_) / cell_), fx1 = std::floor((x1 - gx0_) / cell_);
  const double fy0 = std::floor((y0 - gy0_) / cell_), fy1 = std::floor((y1 - gy0_) / cell_);
  const double mx = static_cast<double>(nx_ - 1), my = static_cast<double>(ny_ - 1);
  if (!(fx1 >= 0.0) || !(fy1 >= 0.0) || !(fx0 <= mx) || !(fy0 <= my)) return false;
  i0 = static_cast<std::size_t>(std::fmax(fx0, 0.0));
  i1 = static_cast<std::size_t>(std::fmin(fx1, mx));
  j0 = static_cast<std::size_t>(std::fmax(fy0, 0.0));
  j1 = static_cast<std::size_t>(std::fmin(fy1, my));
  return true;
}
TrackPosition Track::project(double x, double y) const {
  if (!std::isfinite(x) || !std::isfinite(y)) {
    throw std::invalid_argument("korvo_world: x and y must be finite [m]");
  }
  const std::size_t n = centre_.size();
  const Vec2 p{x, y};
  double best = std::numeric_limits<double>::infinity();
  std::size_t best_i = 0;
  double best_t = 0.0;
  const auto test = [&](std::size_t i) {
    const Vec2 a = centre_[i];
    const Vec2 e = sub(centre_[(i + 1) % n], a);
    const double t = std::fmin(std::fmax(dot(sub(p, a), e) / (seg_len_[i] * seg_len_[i]), 0.0), 1.0);
    const Vec2 q{a.x + t * e.x, a.y + t * e.y};
    const double d2 = dot(sub(p, q), sub(p, q));
    if (d2 < best || (d2 == best && i < best_i)) {
      best = d2;
      best_i = i;
      best_t = t;
    }
  };
  const double fx = std::floor((x - gx0_) / cell_), fy = std::floor((y - gy0_) / cell_);
  if (fx >= 0.0 && fy >= 0.0 && fx < static_cast<double>(nx_) && fy < static_cast<double>(ny_)) {
    // Rings of cells around the point's cell: after ring r every unvisited
    // segment lies outside the box of rings 0 to r, so no nearer than the
    // point's distance to that box's sides.
    const auto ci = static_cast<std::ptrdiff_t>(fx), cj = static_cast<std::ptrdiff_t>(fy);
    const double ox = (x - gx0_) - fx * cell_, oy = (y - gy0_) - fy * cell_;  // offset in the cell
    const double inner = std::fmin(std::fmin(ox, cell_ - ox), std::fmin(oy, cell_ - oy));
    const auto nx = static_cast<std::ptrdiff_t>(nx_), ny = static_cast<std::ptrdiff_t>(ny_);
    const std::ptrdiff_t rmax = std::max(nx, ny);
    for (std::ptrdiff_t r = 0; r <= rmax; ++r) {
      for (std::ptrdiff_t j = cj - r; j <= cj + r; ++j) {
        if (j < 0 || j >= ny) continue;
        const bool edge_row = (j == cj - r || j == cj + r);
        for (std::ptrdiff_t i = ci - r; i <= ci + r; i += (edge_row || r == 0) ? 1 : 2 * r) {
          if (i < 0 || i >= nx) continue;
          const std::size_t c = static_cast<std::size_t>(j * nx + i);
          for (std::uint32_t k = centre_start_[c]; k < centre_start_[c + 1]; ++k) {
            test(centre_items_[k]);
          }
        }
      }
      const double reach = static_cast<double>(r) * cell_ + inner;
      if (best <= reach * reach) break;
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) test(i);
  }
  TrackPosition out;
  out.segment = best_i;
  double s = s_[best_i] + best_t * seg_len_[best_i];
  if (s >= length_) s = 0.0;
  out.s = s;
  const Vec2 a = centre_[best_i];
  if (best_t > 0.0 && best_t < 1.0) {
    out.d = cross(dir_[best_i], sub(p, a));
  } else {
    // Nearest point is a vertex: the sign comes from the bisector tangent there.
    const std::size_t v = best_t <= 0.0 ? best_i : (best_i + 1) % n;
    const Vec2 u = dir_[(v + n - 1) % n], w = dir_[v];
    const double side = cross(Vec2{u.x + w.x, u.y + w.y}, sub(p, centre_[v]));
    const double dist = std::sqrt(best);
    out.d = side < 0.0 ? -dist : dist;
  }
  return out;
}

bool Track::contains(double x, double y) const {
  if (!std::isfinite(x) || !std::isfinite(y)) return false;
  const double fx = std::floor((x - gx0_) / cell_), fy = std::floor((y - gy0_) / cell_);
  if (!(fx >= 0.0 && fy >= 0.0 && fx < static_cast<double>(nx_) && fy < static_cast<double>(ny_))) {
    return false;
  }
  const std::size_t n = centre_.size();
  const Vec2 p{x, y};
  const std::size_t c = static_cast<std::size_t>(fy) * nx_ + static_cast<std::size_t>(fx);
  for (std::uint32_t k = cell_start_[c]; k < cell_start_[c + 1]; ++k) {
    const std::size_t i = cell_items_[k], j = (i + 1) % n;
    const Vec2 q[4] = {left_[i], left_[j], right_[j], right_[i]};
    bool pos = false, neg = false;
    for (int e = 0; e < 4; ++e) {
      const double v = cross(sub(q[(e + 1) % 4], q[e]), sub(p, q[e]));
      pos = pos || v > 0.0;
      neg = neg || v < 0.0;
    }
    if (!(pos && neg)) return true;
  }
  return false;
}

std::size_t Track::segment_at(double s) const {
  const auto it = std::upper_bound(s_.begin(), s_.end(), s);
  std::size_t i = static_cast<std::size_t>(it - s_.begin());
  i = i == 0 ? 0 : i - 1;
  return std::min(i, centre_.size() - 1);
}

namespace {
double wrap_s(double s, double length) {
  double w = std::fmod(s, length);
  if (w < 0.0) w += length;
  if (w >= length) w = 0.0;
  return w;
}
}  // namespace

Vec2 Track::point_at(double s, double d) const {
  s = wrap_s(s, length_);
  const std::size_t i = segment_at(s);
  const double t = (s - s_[i]) / seg_len_[i];
  const Vec2 a = centre_[i];
  const Vec2 u = dir_[i];
  return Vec2{a.x + (t * seg_len_[i]) * u.x - d * u.y, a.y + (t * seg_len_[i]) * u.y + d * u.x};
}

double Track::heading_at(double s) const {
  const Vec2 u = dir_[segment_at(wrap_s(s, length_))];
  return std::atan2(u.y, u.x);
}

double Track::width_left_at(double s) const {
  s = wrap_s(s, length_);
  const std::size_t i = segment_at(s);
  const double t = (s - s_[i]) / seg_len_[i];
  return points_[i].w_left + t * (points_[(i + 1) % points_.size()].w_left - points_[i].w_left);
}

double Track::width_right_at(double s) const {
  s = wrap_s(s, length_);
  const std::size_t i = segment_at(s);
  const double t = (s - s_[i]) / seg_len_[i];
  return points_[i].w_right + t * (points_[(i + 1) % points_.size()].w_right - points_[i].w_right);
}

bool Track::crosses_edge(Vec2 a, Vec2 b) const {
  std::size_t ci0, cj0, ci1, cj1;
  if (!cell_range(std::fmin(a.x, b.x), std::fmin(a.y, b.y), std::fmax(a.x, b.x), std::fmax(a.y, b.y),
                  ci0, cj0, ci1, cj1)) {
    return false;
  }
  const std::size_t n = centre_.size();
  for (std::size_t cj = cj0; cj <= cj1; ++cj) {
    for (std::size_t ci = ci0; ci <= ci1; ++ci) {
      const std::size_t c = cj * nx_ + ci;
      for (std::uint32_t k = edge_start_[c]; k < edge_start_[c + 1]; ++k) {
        const std::size_t i = edge_items_[k] / 2, j = (i + 1) % n;
        const bool left = edge_items_[k] % 2 == 0;
        if (left ? segments_meet(a, b, left_[i], left_[j]) : segments_meet(a, b, right_[i], right_[j])) {
          return true;
        }
      }
    }
  }
  return false;
}
}  // namespace korvo::world
