#include "korvo/world/track.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string_view>

#include "korvo/sim/hash.hpp"
#include "rough_angle.hpp"

namespace korvo::world {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr std::size_t kChunk = 16;  // edge segments per scan chunk
constexpr double kMaxCoordinate = 1e6;  // [m]

double cross(Vec2 a, Vec2 b) { return (a.x * b.y) - (a.y * b.x); }
double dot(Vec2 a, Vec2 b) { return (a.x * b.x) + (a.y * b.y); }
Vec2 sub(Vec2 a, Vec2 b) { return Vec2{a.x - b.x, a.y - b.y}; }

// Sign of the turn a -> b -> c: positive counter-clockwise, 0 collinear.
int orient(Vec2 a, Vec2 b, Vec2 c) {
  const double v = cross(sub(b, a), sub(c, a));
  return (v > 0.0) - (v < 0.0);
}
bool on_segment(Vec2 a, Vec2 b, Vec2 p) {
  return std::fmin(a.x, b.x) <= p.x && p.x <= std::fmax(a.x, b.x) && std::fmin(a.y, b.y) <= p.y &&
         p.y <= std::fmax(a.y, b.y);
}
// Closed segments a-b and c-d share a point (touching counts). Boxes first:
// for nearly collinear segments the orientation signs are rounding noise, and
// disjoint boxes settle those.
bool segments_meet(Vec2 a, Vec2 b, Vec2 c, Vec2 d) {
  if (std::fmax(a.x, b.x) < std::fmin(c.x, d.x) || std::fmax(c.x, d.x) < std::fmin(a.x, b.x) ||
      std::fmax(a.y, b.y) < std::fmin(c.y, d.y) || std::fmax(c.y, d.y) < std::fmin(a.y, b.y)) {
    return false;
  }
  const int o1 = orient(a, b, c), o2 = orient(a, b, d), o3 = orient(c, d, a), o4 = orient(c, d, b);
  if (o1 != o2 && o3 != o4) return true;
  return (o1 == 0 && on_segment(a, b, c)) || (o2 == 0 && on_segment(a, b, d)) ||
         (o3 == 0 && on_segment(c, d, a)) || (o4 == 0 && on_segment(c, d, b));
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Larger of a and b, b when a is NaN and a when b is: std::fmax up to the
// sign of a zero result, without a library call.
double larger(double a, double b) { return b > a || a != a ? b : a; }

// Square of the distance from p to the box, 0 inside.
double box_d2(double x0, double y0, double x1, double y1, Vec2 p) {
  const double dx = larger(larger(x0 - p.x, 0.0), p.x - x1);
  const double dy = larger(larger(y0 - p.y, 0.0), p.y - y1);
  return (dx * dx) + (dy * dy);
}

}  // namespace

ScanPattern::ScanPattern(std::size_t beams, double fov, double max_range)
    : fov_(fov), max_range_(max_range), step_(0.0) {
  if (beams == 0) throw std::invalid_argument("korvo_world: beams must be at least 1");
  if (!(fov > 0.0) || !(fov <= 2.0 * kPi)) {
    throw std::invalid_argument("korvo_world: fov must be in (0, 2 pi] [rad]");
  }
  if (!(max_range > 0.0) || !std::isfinite(max_range)) {
    throw std::invalid_argument("korvo_world: max_range must be positive and finite [m]");
  }
  if (beams > 1) step_ = fov / static_cast<double>(beams - 1);
  cos_.resize(beams);
  sin_.resize(beams);
  for (std::size_t i = 0; i < beams; ++i) {
    const double a = angle(i);
    cos_[i] = std::cos(a);
    sin_[i] = std::sin(a);
  }
}

double ScanPattern::angle(std::size_t i) const {
  if (cos_.size() <= 1) return 0.0;
  return -fov_ / 2.0 + static_cast<double>(i) * step_;
}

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

Track Track::parse(std::istream& in, const std::string& source, std::string name) {
  std::vector<TrackPoint> pts;
  std::vector<std::size_t> lines;
  std::string line;
  std::size_t lineno = 0;
  const char* columns[4] = {"x_m", "y_m", "w_tr_right_m", "w_tr_left_m"};
  while (std::getline(in, line)) {
    ++lineno;
    const std::string_view text = trim(line);
    if (text.empty() || text.front() == '#') continue;
    double v[4];
    std::size_t field = 0;
    std::size_t pos = 0;
    for (;;) {
      const std::size_t comma = text.find(',', pos);
      const std::string_view raw =
          trim(text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
      if (field == 4) {
        throw std::invalid_argument("korvo_world: " + source + ":" + std::to_string(lineno) +
                                    ": expected 4 fields (x_m, y_m, w_tr_right_m, w_tr_left_m), got more");
      }
      const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v[field]);
      if (raw.empty() || ec != std::errc() || end != raw.data() + raw.size()) {
        throw std::invalid_argument("korvo_world: " + source + ":" + std::to_string(lineno) + ": " +
                                    columns[field] + " is not a number: '" + std::string(raw) + "'");
      }
      ++field;
      if (comma == std::string_view::npos) break;
      pos = comma + 1;
    }
    if (field != 4) {
      throw std::invalid_argument("korvo_world: " + source + ":" + std::to_string(lineno) +
                                  ": expected 4 fields (x_m, y_m, w_tr_right_m, w_tr_left_m), got " +
                                  std::to_string(field));
    }
    pts.push_back(TrackPoint{v[0], v[1], v[2], v[3]});
    lines.push_back(lineno);
  }
  if (pts.size() < 3) lines.push_back(lineno == 0 ? 1 : lineno);
  if (pts.size() < 3) {
    throw std::invalid_argument("korvo_world: " + source + ":" + std::to_string(lines.back()) +
                                ": too few points: a closed centre line needs at least 3, got " +
                                std::to_string(pts.size()));
  }
  return Track(std::move(pts), std::move(name), source, std::move(lines));
}

Track Track::load(const std::string& path, std::string name) {
  std::ifstream in(path);
  if (!in) throw std::invalid_argument("korvo_world: cannot open track file '" + path + "'");
  std::string stem = path;
  if (const auto slash = stem.find_last_of('/'); slash != std::string::npos) stem = stem.substr(slash + 1);
  if (const auto dot_pos = stem.rfind('.'); dot_pos != std::string::npos && dot_pos > 0) {
    stem = stem.substr(0, dot_pos);
  }
  return parse(in, path, name.empty() ? stem : std::move(name));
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

// Two doubles operated on lane by lane, each lane exactly as a double, and
// the lanes of a comparison (all bits set where true).
using Pair = double __attribute__((vector_size(16)));
using Lanes = std::int64_t __attribute__((vector_size(16)));

// One scan in progress: the sensor's frame (origin at (x, y), x axis along
// yaw), the beams, and the ranges found so far, which only ever shrink.
struct Track::Scan {
  double x, y, cy, sy;
  std::size_t beams;
  double half, step, range;
  const double* bc;
  const double* bs;
  double* r;
  bool zero = false;  // some range became exactly 0
  // An angle from the first beam [rad] below `before` ends more than two
  // beams before it, above `beyond` starts more than two beams after the last.
  double before = -3.0 * step;
  double beyond = (static_cast<double>(beams + 2) * step) * (1.0 + 1e-9);
  // Reciprocal of the step [1/rad]; 0 (rough_between() unused) with one
  // beam or a step below 1e-12 rad.
  double per_step = beams > 1 && step >= 1e-12 ? 1.0 / step : 0.0;

  Vec2 to_scan(Vec2 w) const {
    const double dx = w.x - x, dy = w.y - y;
    return Vec2{dx * cy + dy * sy, dy * cy - dx * sy};
  }
  // Exact ray-segment intersection for beam i against a + u e, u in [0, 1]
  // (scan frame); c1 = cross(a, e).
  void hit(std::size_t i, Vec2 a, Vec2 e, double c1) {
    const Vec2 dir{bc[i], bs[i]};
    const double denom = cross(dir, e);
    const double t = c1 / denom;
    const double u = cross(a, dir) / denom;
    // All four conditions evaluated, without branches that mispredict. A
    // beam parallel to the segment (denom 0) gives an infinite or NaN t,
    // which fails them.
    const bool nearer = (t >= 0.0) & (u >= 0.0) & (u <= 1.0) & (t < r[i]);
    r[i] = nearer ? t : r[i];
    zero = zero | (nearer & (t == 0.0));
  }
  // Beams i and i + 1 at once, each exactly as hit() tests it.
  void hit_pair(std::size_t i, Vec2 a, Vec2 e, double c1) {
    Pair dx, dy, ri;
    std::memcpy(&dx, bc + i, sizeof dx);
    std::memcpy(&dy, bs + i, sizeof dy);
    std::memcpy(&ri, r + i, sizeof ri);
    const Pair denom = (dx * e.y) - (dy * e.x);
    const Pair t = Pair{c1, c1} / denom;
    const Pair u = ((a.x * dy) - (a.y * dx)) / denom;
    const Lanes nearer = (t >= 0.0) & (u >= 0.0) & (u <= 1.0) & (t < ri);
    ri = nearer ? t : ri;
    std::memcpy(r + i, &ri, sizeof ri);
    const Lanes nil = nearer & (t == 0.0);
    zero = zero | ((nil[0] | nil[1]) != 0);
  }
  // f(i0, i1) for the beams i0 to i1 whose angles fall within the angular
  // extent of a segment whose ends lie at angles aa and ab [rad], one beam of
  // slack each side; every beam when there is only one.
  template <class F>
  void beams_between(double aa, double ab, F&& f) const {
    if (beams == 1) {
      f(std::size_t{0}, std::size_t{0});
      return;
    }
    double span = ab - aa;
    if (span > kPi) span -= 2.0 * kPi;
    if (span < -kPi) span += 2.0 * kPi;
    const double lo = span < 0.0 ? aa + span : aa;
    const double hi = lo + std::fabs(span);
    for (const double shift : {0.0, 2.0 * kPi, -2.0 * kPi}) {
      // Clearly before the first beam or beyond the last: the test below
      // would reject it too.
      if ((hi + shift + half) < before || (lo + shift + half) > beyond) continue;
      const double flo = std::floor((lo + shift + half) / step) - 1.0;
      const double fhi = std::ceil((hi + shift + half) / step) + 1.0;
      if (fhi < 0.0 || flo > static_cast<double>(beams - 1)) continue;
      const std::size_t i0 = flo <= 0.0 ? 0 : static_cast<std::size_t>(flo);
      const std::size_t i1 = std::min(beams - 1, static_cast<std::size_t>(fhi));
      f(i0, i1);
    }
  }
  void segment(Vec2 a, double aa, Vec2 b, double ab) {
    const Vec2 e = sub(b, a);
    const double c1 = cross(a, e);
    beams_between(aa, ab, [&](std::size_t i0, std::size_t i1) {
      for (std::size_t i = i0; i <= i1; ++i) hit(i, a, e, c1);
    });
  }

  // No beam can find the segment a + u e nearer than this [m]: |c1| / |e| is
  // the distance from the sensor to the segment's line, and the computed
  // cross(dir, e) of a unit beam never exceeds |e| by more than a few
  // roundings, so |c1 / cross(dir, e)| as computed is never below it by more
  // than a few roundings either; 2^-40 covers them many times over. 0 where
  // underflow could void the argument.
  static double floor_of(double c1, Vec2 e) {
    const double len = std::sqrt((e.x * e.x) + (e.y * e.y));
    if (!(len >= 1e-150)) return 0.0;
    const double b = std::fabs(c1) / len;
    if (!(b >= 1e-290)) return 0.0;
    return b * (1.0 - 0x1p-40);
  }
  // A larger floor where the segment's line passes clearly beside the
  // sensor: its distance to the segment itself, which exceeds the distance
  // to its line when the nearest point of the line lies beyond an end.
  //
  // Why every range t the test accepts (t >= 0, u in [0, 1]) is at least
  // that distance: with P = t dir and Q = a + u e (a point of the segment,
  // so |Q| is at least its distance), the identity
  // cross(dir, e) a = cross(a, e) dir - cross(a, dir) e bounds the rounding
  // of the three cross products and the two divisions by
  // |P - Q| <= 8 eps |a| |e| / |denom|, eps = 2^-53. Since t |denom| is about
  // |c1| = |e| * (distance to the line), |P - Q| <= 8 eps t |a| / line,
  // which is below 2^-30 t when the line's distance is at least 2^-20 |a|.
  // So t >= |Q| / (1 + 2^-29). The nearest point is the end a when
  // dot(a, e) >= 0 and the end b when dot(b, e) <= 0 (as computed: the
  // rounding of the dot products moves the distance by a relative 2^-80 at
  // most here); otherwise it lies on the line and the floor stands. Limits
  // on the sizes keep every product normal (nothing underflows or
  // overflows); the factor 1 - 2^-24 covers the roundings above many times.
  static double segment_floor(Vec2 a, Vec2 b, Vec2 e, double floor) {
    if (!(floor >= 1e-9)) return floor;
    const bool at_a = dot(a, e) >= 0.0, at_b = dot(b, e) <= 0.0;
    if (!at_a && !at_b) return floor;
    const double na = std::sqrt((a.x * a.x) + (a.y * a.y));
    const double nb = std::sqrt((b.x * b.x) + (b.y * b.y));
    // Well beside the line (2^-19 |a|, |b| on the computed floor) and sizes
    // within [1e-9, 1e12] m: otherwise the line's floor.
    const double most = larger(na, nb);
    if (!(most <= 1e12) || !(floor * 0x1p19 >= most)) return floor;
    const double near = at_a ? na : nb;
    return larger(floor, near * (1.0 - 0x1p-24));
  }
  // The intervals of beams beams_between() gives for ends at the angles
  // atan2 gives, found without atan2 from rough angles ra and rb
  // (detail::rough_angle): up to three [i0, i1] in `out`, their number in
  // `count`. False when the rough angles cannot tell.
  //
  // With E = kRoughAngleError, the ends lo and hi that beams_between()
  // works out lie within 7 E of the ones worked out here (the span and its
  // sign move them by twice the error at most), so lo lies between
  // lo - kSure and lo + kSure. The quotient by the step never decreases
  // when its argument grows, so the first beam, floor of the quotient at
  // lo, is known when the quotients at lo - kSure and lo + kSure have one
  // floor; the same for ceil at hi. The product with the step's reciprocal
  // errs from the quotient by 3 roundings at most, which the 1e-12 relative
  // slack covers. The wrap of a span near a half turn may go either way:
  // false there.
  bool rough_between(double ra, double rb, std::size_t (&out)[3][2], int& count) const {
    constexpr double kSure = 5e-8;  // [rad], more than 7 E
    if (!(per_step > 0.0)) return false;
    double span = rb - ra;
    if (!(std::fabs(std::fabs(span) - kPi) > kSure)) return false;  // NaN too
    if (span > kPi) span -= 2.0 * kPi;
    if (span < -kPi) span += 2.0 * kPi;
    const double lo = span < 0.0 ? ra + span : ra;
    const double hi = lo + std::fabs(span);
    const auto last = static_cast<long long>(beams - 1);
    // |q| stays below 2^53 (a step of at least 1e-12 rad), so floor and
    // ceil by conversion to an integer are exact.
    const auto slack = [](double q) { return 1e-12 * (1.0 + std::fabs(q)); };
    const auto floor_of_q = [](double q) {
      const auto t = static_cast<long long>(q);
      return t - static_cast<long long>(q < static_cast<double>(t));
    };
    const auto ceil_of_q = [](double q) {
      const auto t = static_cast<long long>(q);
      return t + static_cast<long long>(q > static_cast<double>(t));
    };
    count = 0;
    for (const double shift : {0.0, 2.0 * kPi, -2.0 * kPi}) {
      const double q0 = ((lo - kSure) + shift + half) * per_step;
      const double q3 = ((hi + kSure) + shift + half) * per_step;
      // Ends more than two beams before the first or after the last: the
      // interval misses every beam whatever the exact angles.
      if (q3 + slack(q3) < -3.0 || q0 - slack(q0) > static_cast<double>(last) + 3.0) continue;
      const double q1 = ((lo + kSure) + shift + half) * per_step;
      const double q2 = ((hi - kSure) + shift + half) * per_step;
      const long long f = floor_of_q(q0 - slack(q0)), c = ceil_of_q(q2 - slack(q2));
      if (floor_of_q(q1 + slack(q1)) != f || ceil_of_q(q3 + slack(q3)) != c) return false;
      const long long flo = f - 1, fhi = c + 1;
      if (fhi < 0 || flo > last) continue;
      out[count][0] = flo <= 0 ? 0 : static_cast<std::size_t>(flo);
      out[count][1] = static_cast<std::size_t>(fhi >= last ? last : fhi);
      ++count;
    }
    return true;
  }
  // A segment end in the scan frame with its angle (atan2) and rough angle
  // [rad], each NaN until a test needs it.
  struct End {
    Vec2 p;
    double angle, rough;
  };
  // As segment(), but only for beams whose range could still shrink: beam i
  // when r[i] exceeds the segment's floor. No beam is when reach, the
  // longest range among the beams the segment can touch, is within the
  // floor, nor when the longest range about the segment's rough angles is.
  void segment_culled(End& ea, End& eb, double reach) {
    const Vec2 a = ea.p, b = eb.p;
    const Vec2 e = sub(b, a);
    const double c1 = cross(a, e);
    const double line = floor_of(c1, e);
    if (reach <= line) return;
    const double floor = segment_floor(a, b, e, line);
    if (reach <= floor) return;
    // Beams i0 to i1 whose range could still shrink, two at a time.
    const auto test = [&](std::size_t i0, std::size_t i1) {
      std::size_t i = i0;
      for (; i < i1; i += 2) {
        if (r[i] > floor || r[i + 1] > floor) hit_pair(i, a, e, c1);
      }
      if (i == i1 && r[i] > floor) hit(i, a, e, c1);
    };
    if (std::isnan(ea.rough)) ea.rough = detail::rough_angle(a);
    if (std::isnan(eb.rough)) eb.rough = detail::rough_angle(b);
    std::size_t found[3][2];
    int count = 0;
    if (rough_between(ea.rough, eb.rough, found, count)) {
      for (int k = 0; k < count; ++k) test(found[k][0], found[k][1]);
      return;
    }
    if (std::isnan(ea.angle)) ea.angle = std::atan2(a.y, a.x);
    if (std::isnan(eb.angle)) eb.angle = std::atan2(b.y, b.x);
    beams_between(ea.angle, eb.angle, test);
  }
  // The longest of the ranges r[i0] to r[i1] (i0 <= i1), taken in four
  // running maxima so that each step need not wait for the one before.
  double longest(std::size_t i0, std::size_t i1) const {
    double m0 = r[i0], m1 = m0, m2 = m0, m3 = m0;
    std::size_t i = i0 + 1;
    for (; i + 3 <= i1; i += 4) {
      m0 = r[i] > m0 ? r[i] : m0;
      m1 = r[i + 1] > m1 ? r[i + 1] : m1;
      m2 = r[i + 2] > m2 ? r[i + 2] : m2;
      m3 = r[i + 3] > m3 ? r[i + 3] : m3;
    }
    for (; i <= i1; ++i) m0 = r[i] > m0 ? r[i] : m0;
    return larger(larger(m0, m1), larger(m2, m3));
  }
  // The longest range among the beams that may touch anything within radius
  // rho [m] of the world point c: at least every beam beams_between() gives
  // for a segment there. Infinite when the circle comes near the sensor.
  double reach(Vec2 c, double rho) const {
    if (beams == 1) return r[0];
    const Vec2 cs = to_scan(c);
    // Margins for the rounding of the scan frame and of the circle.
    rho = rho * (1.0 + 1e-9) +
          1e-12 * (1.0 + std::fabs(x) + std::fabs(y) + std::fabs(c.x) + std::fabs(c.y));
    const double dc2 = (cs.x * cs.x) + (cs.y * cs.y);
    if (!(rho * rho < 0.5 * dc2)) return std::numeric_limits<double>::infinity();
    // Half the angle the circle subtends, asin(rho / dc), is less than its
    // tangent; widened by the error of the rough angle of its centre.
    const double alpha =
        (rho / std::sqrt(dc2 - (rho * rho))) * (1.0 + 1e-9) + detail::kRoughAngleError;
    const double rough = detail::rough_angle(cs);
    const double theta = std::isnan(rough) ? std::atan2(cs.y, cs.x) : rough;
    double most = 0.0;
    for (const double shift : {0.0, 2.0 * kPi, -2.0 * kPi}) {
      const double flo = std::floor((theta - alpha + shift + half) / step) - 3.0;
      const double fhi = std::ceil((theta + alpha + shift + half) / step) + 3.0;
      if (fhi < 0.0 || flo > static_cast<double>(beams - 1)) continue;
      const std::size_t i0 = flo <= 0.0 ? 0 : static_cast<std::size_t>(flo);
      const std::size_t i1 = std::min(beams - 1, static_cast<std::size_t>(fhi));
      most = larger(most, longest(i0, i1));
    }
    return most;
  }
};

void Track::lidar(double x, double y, double yaw, const ScanPattern& pattern,
                  std::span<const Obstacle> obstacles, std::span<double> out) const {
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(yaw)) {
    throw std::invalid_argument("korvo_world: x, y and yaw must be finite");
  }
  if (out.size() != pattern.beams()) {
    throw std::invalid_argument("korvo_world: scan output holds " + std::to_string(out.size()) +
                                " values, the pattern has " + std::to_string(pattern.beams()) +
                                " beams");
  }
  const double range = pattern.max_range_;
  std::fill(out.begin(), out.end(), range);
  Scan s{x, y, std::cos(yaw), std::sin(yaw), pattern.beams(), pattern.fov_ / 2.0, pattern.step_,
         range, pattern.cos_.data(), pattern.sin_.data(), out.data()};
  scan_nearest_first(s, obstacles);
  if (s.zero) {
    // A range of exactly 0 (the sensor on an edge) is +0 or -0 by the
    // segment that set it first; the scan in track order decides which.
    std::fill(out.begin(), out.end(), range);
    scan_in_track_order(s, obstacles);
  }
}

// Each range is the least of the distances every (segment, beam) test finds,
// whatever the order of the tests, and a test is skipped only where it
// cannot give less than the range the beam already has. Obstacles first,
// then the chunks in bands of doubling distance, so the near edges shorten
// the ranges before the far chunks are tested against them.
void Track::scan_nearest_first(Scan& s, std::span<const Obstacle> obstacles) const {
  const Vec2 p{s.x, s.y};
  const double range2 = s.range * s.range;
  const double none = std::numeric_limits<double>::quiet_NaN();
  for (const Obstacle& o : obstacles) {
    const double bx0 = std::fmin(o.a.x, o.b.x), bx1 = std::fmax(o.a.x, o.b.x);
    const double by0 = std::fmin(o.a.y, o.b.y), by1 = std::fmax(o.a.y, o.b.y);
    if (box_d2(bx0, by0, bx1, by1, p) > range2) continue;
    Scan::End ea{s.to_scan(o.a), none, none}, eb{s.to_scan(o.b), none, none};
    s.segment_culled(ea, eb, std::numeric_limits<double>::infinity());
  }
  const std::size_t n = centre_.size();
  Scan::End le[kChunk + 1], re[kChunk + 1];
  double done2 = -1.0;  // chunks at most this far (squared) are done
  double band = band_;
  for (int pass = 0;; ++pass) {
    const bool last = pass == 8 || band >= s.range;
    const double upto2 = last ? range2 : band * band;
    for (const Chunk& ch : chunks_) {
      const double d2 = box_d2(ch.x0, ch.y0, ch.x1, ch.y1, p);
      if (d2 > range2 || d2 <= done2 || d2 > upto2) continue;
      const double reach = s.reach(Vec2{ch.cx, ch.cy}, ch.radius);
      const std::size_t m = ch.end - ch.begin;
      for (std::size_t k = 0; k <= m; ++k) {
        // The last chunk ends at vertex n, which is vertex 0.
        const std::size_t v = ch.begin + k < n ? ch.begin + k : ch.begin + k - n;
        le[k] = Scan::End{s.to_scan(left_[v]), none, none};
        re[k] = Scan::End{s.to_scan(right_[v]), none, none};
      }
      for (std::size_t k = 0; k < m; ++k) {
        s.segment_culled(le[k], le[k + 1], reach);
        s.segment_culled(re[k], re[k + 1], reach);
      }
    }
    if (last) break;
    done2 = upto2;
    band *= 2.0;
  }
}

// Every chunk within range in track order, then the obstacles, each segment
// against every beam of its angular extent.
void Track::scan_in_track_order(Scan& s, std::span<const Obstacle> obstacles) const {
  const Vec2 p{s.x, s.y};
  const double range2 = s.range * s.range;
  const std::size_t n = centre_.size();
  Vec2 la[kChunk + 1], ra[kChunk + 1];
  double lang[kChunk + 1], rang[kChunk + 1];
  for (const Chunk& ch : chunks_) {
    if (box_d2(ch.x0, ch.y0, ch.x1, ch.y1, p) > range2) continue;
    const std::size_t m = ch.end - ch.begin;
    for (std::size_t k = 0; k <= m; ++k) {
      // The last chunk ends at vertex n, which is vertex 0.
      const std::size_t v = ch.begin + k < n ? ch.begin + k : ch.begin + k - n;
      la[k] = s.to_scan(left_[v]);
      ra[k] = s.to_scan(right_[v]);
      lang[k] = std::atan2(la[k].y, la[k].x);
      rang[k] = std::atan2(ra[k].y, ra[k].x);
    }
    for (std::size_t k = 0; k < m; ++k) {
      s.segment(la[k], lang[k], la[k + 1], lang[k + 1]);
      s.segment(ra[k], rang[k], ra[k + 1], rang[k + 1]);
    }
  }
  for (const Obstacle& o : obstacles) {
    const double bx0 = std::fmin(o.a.x, o.b.x), bx1 = std::fmax(o.a.x, o.b.x);
    const double by0 = std::fmin(o.a.y, o.b.y), by1 = std::fmax(o.a.y, o.b.y);
    if (box_d2(bx0, by0, bx1, by1, p) > range2) continue;
    const Vec2 a = s.to_scan(o.a), b = s.to_scan(o.b);
    s.segment(a, std::atan2(a.y, a.x), b, std::atan2(b.y, b.x));
  }
}

}  // namespace korvo::world
