// The grid index over a track: projection onto the centre line, whether a
// point lies on the surface, and whether a segment touches a wall.
#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <stdexcept>

#include "geometry.hpp"
#include "korvo/world/track.hpp"

namespace korvo::world {

using namespace detail;

namespace {

// Where in its cell the reference point lies, as fractions of the cell:
// off the middle, so that the walls of a map, which run along multiples of
// its resolution, rarely pass through it.
constexpr double kRefX = 0.4876, kRefY = 0.5127;

struct Box {
  double x0, y0, x1, y1;
};
Box box_of(std::initializer_list<Vec2> pts) {
  Box b{pts.begin()->x, pts.begin()->y, pts.begin()->x, pts.begin()->y};
  for (const Vec2 p : pts) {
    b.x0 = std::fmin(b.x0, p.x);
    b.x1 = std::fmax(b.x1, p.x);
    b.y0 = std::fmin(b.y0, p.y);
    b.y1 = std::fmax(b.y1, p.y);
  }
  return b;
}

// Whether the wall segment a-b crosses the horizontal ray from p to +x, a
// point on the ray's line counting as below it: the test every count of
// crossings here shares, so that counts along paths agree.
bool left_of(Vec2 a, Vec2 b, Vec2 p) {
  const Vec2 lo = a.y < b.y ? a : b, hi = a.y < b.y ? b : a;
  return cross(sub(hi, lo), sub(p, lo)) > 0.0;
}
bool below(Vec2 a, Vec2 b, Vec2 p) {
  const Vec2 lo = a.x < b.x ? a : b, hi = a.x < b.x ? b : a;
  return cross(sub(hi, lo), sub(p, lo)) < 0.0;
}

}  // namespace

void Track::build_index(double cell_hint, const Interrupt& interrupt) {
  const std::size_t n = centre_.size();
  const std::size_t walls = wall_.size();
  double x0 = centre_[0].x, x1 = x0, y0 = centre_[0].y, y1 = y0;
  const auto grow = [&](Vec2 p) {
    x0 = std::fmin(x0, p.x);
    x1 = std::fmax(x1, p.x);
    y0 = std::fmin(y0, p.y);
    y1 = std::fmax(y1, p.y);
  };
  for (const Vec2 p : centre_) grow(p);
  for (const Vec2 p : wall_) grow(p);
  // Cells of the hint (a quarter of the track's width, a few map cells) or
  // a centre segment's length, if longer, hold a few segments each; the
  // grid is enlarged when that would give more than about 64 cells per
  // segment.
  cell_ = std::fmax(cell_hint, length_ / static_cast<double>(n));
  const double margin = 2.0 * cell_;
  gx0_ = x0 - margin;
  gy0_ = y0 - margin;
  // Counted as doubles first: with points packed closely the first count can
  // pass any integer's range.
  const double most = 64.0 * static_cast<double>(n + walls) + 4096.0;
  for (;;) {
    const double cx = std::ceil((x1 + margin - gx0_) / cell_) + 1.0;
    const double cy = std::ceil((y1 + margin - gy0_) / cell_) + 1.0;
    if (cx * cy <= most) {
      nx_ = static_cast<std::size_t>(cx);
      ny_ = static_cast<std::size_t>(cy);
      break;
    }
    cell_ *= 2.0;
  }
  // Two lists per cell, each in compressed rows: the centre segments whose
  // boxes overlap it (projection) and the wall segments whose boxes do
  // (containment, contacts).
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
    for (std::size_t k = 0; k < count_items; ++k)
      each_cell(k, [&](std::size_t c) { ++count[c + 1]; });
    for (std::size_t c = 0; c < nx_ * ny_; ++c) count[c + 1] += count[c];
    start = count;
    items.resize(start.back());
    for (std::size_t k = 0; k < count_items; ++k) {
      each_cell(k, [&](std::size_t c) { items[count[c]++] = static_cast<std::uint32_t>(k); });
    }
  };
  fill(
      n,
      [&](std::size_t i) {
        return box_of({centre_[i], centre_[(i + 1) % n]});
      },
      centre_start_, centre_items_);
  if (interrupt) interrupt();
  fill(
      walls,
      [&](std::size_t k) {
        return box_of({wall_[k], wall_[next_[k]]});
      },
      wall_start_, wall_items_);
  if (interrupt) interrupt();

  // Whether each cell's reference point lies on the surface: the parity of
  // the walls crossing the ray from it towards +x, counted a row at a time
  // from the crossings sorted along the row. A crossing within a micrometre
  // of a reference point is settled by the exact side test contains() uses.
  std::vector<std::vector<std::pair<double, std::uint32_t>>> rows(ny_);
  for (std::uint32_t k = 0; k < walls; ++k) {
    const Vec2 a = wall_[k], b = wall_[next_[k]];
    const double lo = std::fmin(a.y, b.y), hi = std::fmax(a.y, b.y);
    const double f0 = std::ceil((lo - gy0_) / cell_ - kRefY),
                 f1 = std::floor((hi - gy0_) / cell_ - kRefY);
    if (!(f1 >= 0.0) || !(f0 <= static_cast<double>(ny_ - 1))) continue;
    const auto j0 = static_cast<std::size_t>(std::fmax(f0 - 1.0, 0.0));
    const auto j1 = static_cast<std::size_t>(std::fmin(f1 + 1.0, static_cast<double>(ny_ - 1)));
    for (std::size_t j = j0; j <= j1; ++j) {
      const double ry = cell_reference(0, j).y;
      if ((a.y > ry) == (b.y > ry)) continue;
      const double x = a.x + (ry - a.y) * ((b.x - a.x) / (b.y - a.y));
      rows[j].emplace_back(x, k);
    }
  }
  inside_.assign(nx_ * ny_, 0);
  for (std::size_t j = 0; j < ny_; ++j) {
    if (interrupt && j % 1024 == 0) interrupt();
    auto& xs = rows[j];
    std::sort(xs.begin(), xs.end());
    for (std::size_t i = 0; i < nx_; ++i) {
      const Vec2 r = cell_reference(i, j);
      constexpr double kNear = 1e-6;  // [m]
      const auto near_lo =
          std::lower_bound(xs.begin(), xs.end(), std::make_pair(r.x - kNear, std::uint32_t{0}));
      const auto near_hi =
          std::upper_bound(xs.begin(), xs.end(),
                           std::make_pair(r.x + kNear, std::numeric_limits<std::uint32_t>::max()));
      std::size_t count = static_cast<std::size_t>(xs.end() - near_hi);
      for (auto it = near_lo; it != near_hi; ++it) {
        count += left_of(wall_[it->second], wall_[next_[it->second]], r);
      }
      inside_[j * nx_ + i] = static_cast<std::uint8_t>(count % 2);
    }
  }

  chunks_.clear();
  for (std::size_t l = 0; l + 1 < loop_.size(); ++l) {
    for (std::uint32_t b = loop_[l]; b < loop_[l + 1]; b += static_cast<std::uint32_t>(kChunk)) {
      const std::uint32_t count =
          std::min<std::uint32_t>(static_cast<std::uint32_t>(kChunk), loop_[l + 1] - b);
      const Vec2 first = wall_[b];
      Chunk ch{first.x, first.y, first.x, first.y, 0.0, 0.0, 0.0, b, count};
      for (std::uint32_t k = 0; k <= count; ++k) {
        // The chunk's last segment ends at the loop's first point.
        const Vec2 p = wall_[k < count ? b + k : next_[b + count - 1]];
        ch.x0 = std::fmin(ch.x0, p.x);
        ch.x1 = std::fmax(ch.x1, p.x);
        ch.y0 = std::fmin(ch.y0, p.y);
        ch.y1 = std::fmax(ch.y1, p.y);
      }
      ch.cx = 0.5 * (ch.x0 + ch.x1);
      ch.cy = 0.5 * (ch.y0 + ch.y1);
      ch.radius = 0.5 * std::hypot(ch.x1 - ch.x0, ch.y1 - ch.y0);
      chunks_.push_back(ch);
    }
  }
  // Half the mean chunk radius: the first band holds the chunks about the
  // sensor, whose walls hide most of the rest.
  double radii = 0.0;
  for (const Chunk& ch : chunks_) radii += ch.radius;
  band_ =
      std::fmax(0.5 * radii / static_cast<double>(std::max<std::size_t>(chunks_.size(), 1)), 1e-6);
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
Vec2 Track::cell_reference(std::size_t ci, std::size_t cj) const {
  return Vec2{gx0_ + (static_cast<double>(ci) + kRefX) * cell_,
              gy0_ + (static_cast<double>(cj) + kRefY) * cell_};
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
    const double t =
        std::fmin(std::fmax(dot(sub(p, a), e) / (seg_len_[i] * seg_len_[i]), 0.0), 1.0);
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

// The parity kept for the cell's reference point r, changed by every wall
// that crosses the path from p along its row to r's column (q), then along
// the column to r; the cell lists every wall segment that can.
bool Track::contains(double x, double y) const {
  if (!std::isfinite(x) || !std::isfinite(y)) return false;
  const double fx = std::floor((x - gx0_) / cell_), fy = std::floor((y - gy0_) / cell_);
  if (!(fx >= 0.0 && fy >= 0.0 && fx < static_cast<double>(nx_) && fy < static_cast<double>(ny_))) {
    return false;
  }
  const auto ci = static_cast<std::size_t>(fx), cj = static_cast<std::size_t>(fy);
  const std::size_t c = cj * nx_ + ci;
  bool inside = inside_[c] != 0;
  const Vec2 p{x, y}, r = cell_reference(ci, cj), q{r.x, y};
  for (std::uint32_t k = wall_start_[c]; k < wall_start_[c + 1]; ++k) {
    const std::uint32_t v = wall_items_[k];
    const Vec2 a = wall_[v], b = wall_[next_[v]];
    if ((a.y > y) != (b.y > y) && left_of(a, b, p) != left_of(a, b, q)) inside = !inside;
    if ((a.x > r.x) != (b.x > r.x) && below(a, b, q) != below(a, b, r)) inside = !inside;
  }
  return inside;
}

bool Track::crosses_edge(Vec2 a, Vec2 b) const {
  std::size_t ci0, cj0, ci1, cj1;
  if (!cell_range(std::fmin(a.x, b.x), std::fmin(a.y, b.y), std::fmax(a.x, b.x),
                  std::fmax(a.y, b.y), ci0, cj0, ci1, cj1)) {
    return false;
  }
  for (std::size_t cj = cj0; cj <= cj1; ++cj) {
    for (std::size_t ci = ci0; ci <= ci1; ++ci) {
      const std::size_t c = cj * nx_ + ci;
      for (std::uint32_t k = wall_start_[c]; k < wall_start_[c + 1]; ++k) {
        const std::uint32_t v = wall_items_[k];
        if (segments_meet(a, b, wall_[v], wall_[next_[v]])) return true;
      }
    }
  }
  return false;
}

}  // namespace korvo::world
