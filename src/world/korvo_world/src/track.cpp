// The track as a whole: construction in stages (centre line, walls, checks,
// index), the digest, smoothing, and the centre line's own queries.
#include "korvo/world/track.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "free_space.hpp"
#include "geometry.hpp"
#include "korvo/sim/hash.hpp"
#include "source.hpp"

namespace korvo::world {

using namespace detail;

// The stages run in this order because each reads what earlier ones stored: bisector_normal needs
// the directions set by build_centre_line, build_index needs the finished walls, and contains
// needs the index.
Track::Track(std::vector<TrackPoint> points, std::string name, std::string source,
             std::vector<std::size_t> lines, const Interrupt& interrupt)
    : name_(std::move(name)), points_(std::move(points)) {
  const Source rows{source.empty() ? std::string("points") : std::move(source), std::move(lines)};
  build_centre_line(rows);
  std::vector<std::uint32_t> wall_rows;
  build_edges(rows, wall_rows, interrupt);
  check_walls(rows, wall_rows, interrupt);
  // The index's cell hint is a quarter of the greatest full width: with 1.5 m on either side at
  // the widest point it is 0.75 m, which build_index raises to the mean centre segment length if
  // that is longer.
  double widest = 0.0;
  for (const TrackPoint& p : points_) widest = std::fmax(widest, p.w_left + p.w_right);
  build_index(widest / 4.0, interrupt);
  // The centre line crosses no wall, so one of its points tells on which
  // side of them all of it lies.
  if (!contains(centre_[0].x, centre_[0].y)) {
    rows.fail(0,
              "the edges leave the centre line outside the track (w_tr_right_m and w_tr_left_m "
              "swapped?)");
  }
}

// Checks the grid before anything is built from it, then takes the walls from the map and the
// centre line from the given rows or, if there are none, from the map's free space. The index
// comes last, since the closing containment test reads it.
Track Track::from_map(OccupancyGrid grid, Rows centre, MapStart start, std::string name,
                      std::string source, const Interrupt& interrupt) {
  Track t;
  t.name_ = std::move(name);
  const Source map{source, {}};
  if (grid.width < 2 || grid.height < 2) map.fail("a map needs at least 2 x 2 cells");
  // The sides are tested before their product, so the product is at most 2^40 when it is formed
  // and cannot wrap a 64-bit size.
  if (grid.width > (1u << 20) || grid.height > (1u << 20) ||
      grid.width * grid.height > (std::size_t{1} << 28)) {
    map.fail("the map is too large: at most 2^20 cells a side and 2^28 cells in all, got " +
             std::to_string(grid.width) + " x " + std::to_string(grid.height));
  }
  if (grid.free.size() != grid.width * grid.height) {
    map.fail("the grid holds " + std::to_string(grid.free.size()) + " cells, expected " +
             std::to_string(grid.width) + " x " + std::to_string(grid.height));
  }
  if (!(grid.resolution > 0.0) || !std::isfinite(grid.resolution)) {
    map.fail("the resolution must be positive and finite [m]");
  }
  const double extent = static_cast<double>(std::max(grid.width, grid.height)) * grid.resolution;
  // Written as negated comparisons so that NaN, for which every comparison is false, is refused
  // too.
  if (!(std::fabs(grid.origin_x) <= kMaxCoordinate) ||
      !(std::fabs(grid.origin_y) <= kMaxCoordinate) || !(extent <= kMaxCoordinate)) {
    map.fail("the map must lie within 1e6 m of the world origin");
  }
  if (!std::isfinite(grid.origin_yaw)) map.fail("the origin's yaw must be finite [rad]");
  if (!std::isfinite(start.x) || !std::isfinite(start.y) ||
      (start.yaw && !std::isfinite(*start.yaw))) {
    map.fail("the start pose must be finite");
  }
  // Cells become exactly 0 or 1 because digest shifts each into a single bit of a word; a value
  // such as 255 would spill over its neighbours' bits.
  for (std::uint8_t& c : grid.free) c = c != 0;
  t.map_ = std::make_shared<const OccupancyGrid>(std::move(grid));
  t.build_walls_from_map(interrupt);

  Source rows{std::move(centre.source), std::move(centre.lines)};
  if (centre.points.empty()) {
    t.points_ = centre_line_from_free_space(*t.map_, start, source, t.notes_, interrupt);
    rows.name = source + " (the centre line taken from its free space)";
  } else {
    t.points_ = std::move(centre.points);
    if (rows.name.empty()) rows.name = "points";
  }
  t.build_centre_line(rows);
  // Edges at the centre line's widths, for drawing and for point_at's
  // offsets; the walls stay those of the map.
  const std::size_t n = t.points_.size();
  t.left_.resize(n);
  t.right_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The width is laid off along the bisector, so at a right-angled corner the edge point lies
    // only about 0.71 of the width from the line of either segment.
    const Vec2 nl = t.bisector_normal(i, rows);
    t.left_[i] = Vec2{t.centre_[i].x + t.points_[i].w_left * nl.x,
                      t.centre_[i].y + t.points_[i].w_left * nl.y};
    t.right_[i] = Vec2{t.centre_[i].x - t.points_[i].w_right * nl.x,
                       t.centre_[i].y - t.points_[i].w_right * nl.y};
  }
  t.check_walls(rows, {}, interrupt);
  t.build_index(4.0 * t.map_->resolution, interrupt);
  if (!t.contains(t.centre_[0].x, t.centre_[0].y)) {
    rows.fail(0, "the centre line lies in a wall of the map");
  }
  return t;
}

void Track::build_centre_line(const Source& rows) {
  const std::size_t n = points_.size();
  if (n < 3) {
    const std::size_t line =
        n == 0 ? (rows.lines.empty() ? 1 : rows.lines.back()) : rows.line_of(n - 1);
    throw std::invalid_argument("korvo_world: " + rows.name + ":" + std::to_string(line) +
                                ": too few points: a closed centre line needs at least 3, got " +
                                std::to_string(n));
  }
  // The index stores segment numbers as 32-bit integers, so the count must stay well within their
  // range.
  if (n > std::numeric_limits<std::uint32_t>::max() / 4) rows.fail(n - 1, "too many points");
  for (std::size_t i = 0; i < n; ++i) {
    const TrackPoint& p = points_[i];
    // Bounded so that lengths, the grid and every scan stay finite.
    if (!(std::fabs(p.x) <= kMaxCoordinate) || !(std::fabs(p.y) <= kMaxCoordinate)) {
      rows.fail(i, "x_m and y_m must be finite and within 1e6 m of the origin");
    }
    if (!(p.w_right > 0.0) || !(p.w_right <= kMaxCoordinate)) {
      rows.fail(
          i, "w_tr_right_m must be positive and at most 1e6 m, got " + std::to_string(p.w_right));
    }
    if (!(p.w_left > 0.0) || !(p.w_left <= kMaxCoordinate)) {
      rows.fail(i,
                "w_tr_left_m must be positive and at most 1e6 m, got " + std::to_string(p.w_left));
    }
  }

  centre_.resize(n);
  for (std::size_t i = 0; i < n; ++i) centre_[i] = Vec2{points_[i].x, points_[i].y};
  dir_.resize(n);
  seg_len_.resize(n);
  // One entry more than there are points: s_[i] is the distance to point i and s_[n] the whole
  // loop. A square of side 10 gives 0, 10, 20, 30, 40.
  s_.resize(n + 1);
  s_[0] = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const Vec2 e = sub(centre_[(i + 1) % n], centre_[i]);
    const double len = std::hypot(e.x, e.y);
    // A zero length would make the division for dir_ below, and later those by seg_len_ in the
    // queries, meaningless.
    if (!(len > 0.0)) {
      rows.fail((i + 1) % n,
                i + 1 == n ? "repeats the first point (the last point joins the first by itself)"
                           : "repeats the previous point");
    }
    seg_len_[i] = len;
    dir_[i] = Vec2{e.x / len, e.y / len};
    s_[i + 1] = s_[i] + len;
  }
  length_ = s_[n];
}

// Unit normal to the left of the bisector of the two centre segments that
// meet at point i.
Vec2 Track::bisector_normal(std::size_t i, const Source& rows) const {
  const std::size_t n = centre_.size();
  const Vec2 u = dir_[(i + n - 1) % n], v = dir_[i];
  Vec2 t{u.x + v.x, u.y + v.y};
  const double tn = std::hypot(t.x, t.y);
  // The sum of the two unit vectors shrinks as the turn sharpens: about 1.41 long for a right
  // angle, zero for a full reversal, where no bisector direction is left to normalise.
  if (!(tn > 1e-9)) rows.fail(i, "the centre line turns back on itself");
  t = Vec2{t.x / tn, t.y / tn};
  return Vec2{-t.y, t.x};
}

// Hashes only the inputs, not what is derived from them. The order of the updates is part of the
// result, so changing it changes every digest.
std::string Track::digest() const {
  sim::TrajectoryHash h;
  for (const TrackPoint& p : points_) {
    h.update(p.x);
    h.update(p.y);
    h.update(p.w_right);
    h.update(p.w_left);
  }
  if (map_) {
    h.update(std::string("map"));
    h.update_u64(map_->width);
    h.update_u64(map_->height);
    h.update(map_->resolution);
    h.update(map_->origin_x);
    h.update(map_->origin_y);
    h.update(map_->origin_yaw);
    // 64 cells a word, in row order.
    std::uint64_t word = 0;
    for (std::size_t k = 0; k < map_->free.size(); ++k) {
      word |= std::uint64_t{map_->free[k]} << (k % 64);
      // The last word is flushed even when part full: 130 cells give three words, the third
      // holding two cells.
      if (k % 64 == 63 || k + 1 == map_->free.size()) {
        h.update_u64(word);
        word = 0;
      }
    }
  }
  return h.hex();
}

// Moves each point to a weighted mean of those within h along the loop; the widths are copied
// unchanged. An empty input has length 0 and so throws even for h = 0.
std::vector<TrackPoint> Track::smoothed(std::span<const TrackPoint> points, double h) {
  const std::size_t n = points.size();
  std::vector<double> s(n + 1, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const TrackPoint& a = points[i];
    const TrackPoint& b = points[(i + 1) % n];
    s[i + 1] = s[i] + std::hypot(b.x - a.x, b.y - a.y);
  }
  const double length = s[n];
  if (!(h >= 0.0) || !(h < length / 4.0)) {
    throw std::invalid_argument(
        "korvo_world: smooth must be at least 0 and below a quarter of the "
        "centre line's length [m]");
  }
  std::vector<TrackPoint> out(points.begin(), points.end());
  // For h = 0 every weight below would be zero and the mean 0 / 0.
  if (h == 0.0 || n < 3) return out;
  // Each point weighs h - |distance| times half its two segments' lengths,
  // so that uneven spacing does not pull the average.
  const auto mass = [&](std::size_t k) {
    return 0.5 * ((s[k + 1] - s[k]) + (k == 0 ? s[n] - s[n - 1] : s[k] - s[k - 1]));
  };
  // Reads from points and writes to out, so no average sees an already smoothed neighbour. With
  // points 1 m apart and h = 2 the weights are 1, 2, 1, the points 2 m away getting none.
  for (std::size_t i = 0; i < n; ++i) {
    double wsum = 0.0, x = 0.0, y = 0.0;
    const auto add = [&](std::size_t k, double dist) {
      const double w = (h - dist) * mass(k);
      wsum += w;
      x += w * points[k].x;
      y += w * points[k].y;
    };
    add(i, 0.0);
    // Forwards and backwards round the loop until h is reached.
    double dist = 0.0;
    // As h is below a quarter of the loop, the two walks stop before they can meet, and no point
    // is counted twice.
    for (std::size_t k = i;;) {
      const std::size_t next = (k + 1) % n;
      dist += s[k + 1] - s[k];
      if (!(dist < h)) break;
      add(next, dist);
      k = next;
    }
    dist = 0.0;
    for (std::size_t k = i;;) {
      const std::size_t prev = (k + n - 1) % n;
      dist += s[prev + 1] - s[prev];
      if (!(dist < h)) break;
      add(prev, dist);
      k = prev;
    }
    out[i].x = x / wsum;
    out[i].y = y / wsum;
  }
  return out;
}

// A distance exactly at a vertex belongs to the segment that starts there: with s_ = 0, 10, 20,
// 30, 40, s = 10 gives segment 1. The final clamp keeps s = 40 on segment 3.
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
  // Adding length to a tiny negative remainder can round to length itself, so the result is
  // brought back into [0, length). An ordinary case: s = -3 on a 40 m loop gives 37.
  if (w >= length) w = 0.0;
  return w;
}
}  // namespace

// Positive d lies to the left of travel. The offset follows the segment's own normal, not the
// bisector, so for d other than 0 the point jumps where the direction changes at a vertex.
Vec2 Track::point_at(double s, double d) const {
  s = wrap_s(s, length_);
  const std::size_t i = segment_at(s);
  const double t = (s - s_[i]) / seg_len_[i];
  const Vec2 a = centre_[i];
  const Vec2 u = dir_[i];
  return Vec2{a.x + (t * seg_len_[i]) * u.x - d * u.y, a.y + (t * seg_len_[i]) * u.y + d * u.x};
}

// Constant along each segment, in radians, and stepping at the vertices; nothing is blended
// between segments.
double Track::heading_at(double s) const {
  const Vec2 u = dir_[segment_at(wrap_s(s, length_))];
  return std::atan2(u.y, u.x);
}

double Track::width_left_at(double s) const {
  s = wrap_s(s, length_);
  const std::size_t i = segment_at(s);
  const double t = (s - s_[i]) / seg_len_[i];
  // Linear between the segment's two end points, the last segment blending back to point 0: from
  // 1.0 to 2.0, a quarter of the way along, gives 1.25.
  return points_[i].w_left + t * (points_[(i + 1) % points_.size()].w_left - points_[i].w_left);
}

double Track::width_right_at(double s) const {
  s = wrap_s(s, length_);
  const std::size_t i = segment_at(s);
  const double t = (s - s_[i]) / seg_len_[i];
  return points_[i].w_right + t * (points_[(i + 1) % points_.size()].w_right - points_[i].w_right);
}

}  // namespace korvo::world
