// The walls of a track: the edges of a centre line at its widths, trimmed
// where a bend is tighter than the width, or the contours of an occupancy
// map's walls; and the checks that they make a circuit.
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "contours.hpp"
#include "crossings.hpp"
#include "geometry.hpp"
#include "korvo/world/track.hpp"
#include "source.hpp"

namespace korvo::world {

using namespace detail;

namespace {

// A loop of an edge is cut off only within this many track widths of centre
// line: a longer one is two parts of the track whose edges overlap.
constexpr double kLoopWidths = 4.0;

// The point where segments a-b and c-d cross, as the fraction u of the way
// from a to b (and v from c to d); false where they do not meet or are
// parallel.
bool cross_at(Vec2 a, Vec2 b, Vec2 c, Vec2 d, double& u) {
  const Vec2 e = sub(b, a), f = sub(d, c), g = sub(c, a);
  const double den = cross(e, f);
  if (den == 0.0) return false;
  u = cross(g, f) / den;
  const double v = cross(g, e) / den;
  return u >= 0.0 && u <= 1.0 && v >= 0.0 && v <= 1.0;
}

// A cut of an edge: the points after point i up to point j move to `at`,
// where segment i (from i to i + 1) crosses segment j.
struct Cut {
  long long i, j;
  Vec2 at;
};

// The loops of the edge `pts` within segments lo to hi (indices taken round
// the closed edge), found walking forwards: where the current segment
// crosses a later one, the edge goes on from the first crossing along it,
// on that later segment. Neighbouring segments share a point and are not
// tested.
std::vector<Cut> loops_between(const std::vector<Vec2>& pts, long long lo, long long hi,
                               const Interrupt& interrupt) {
  const auto n = static_cast<long long>(pts.size());
  const auto at = [&](long long k) { return pts[static_cast<std::size_t>(((k % n) + n) % n)]; };
  std::vector<Cut> cuts;
  Vec2 from = at(lo);
  for (long long i = lo; i <= hi;) {
    if (interrupt && (i - lo) % 1024 == 0) interrupt();
    const Vec2 to = at(i + 1);
    double best_u = 2.0;
    long long best_j = -1;
    for (long long j = i + 2; j <= hi; ++j) {
      double u;
      if (cross_at(from, to, at(j), at(j + 1), u) && (u < best_u || (u == best_u && j > best_j))) {
        best_u = u;
        best_j = j;
      }
    }
    if (best_j < 0) {
      from = to;
      ++i;
      continue;
    }
    const Vec2 x{from.x + best_u * (to.x - from.x), from.y + best_u * (to.y - from.y)};
    cuts.push_back(Cut{i, best_j, x});
    from = x;
    i = best_j;
  }
  return cuts;
}

// Cuts off the loops an edge makes where it folds back (runs against the
// direction of travel): where a bend is tighter than the width on its inner
// side, the offset points run backwards and the edge crosses itself; what
// bounds the surface there is the corner where it does. Each run of
// backward segments is searched for the crossing that closes its loop in a
// window of segments either side, doubled until the loop closes or the
// window reaches kLoopWidths widths of centre line; a run whose loop does
// not close there is left as it is (the checks then decide). Returns the
// rows of the corners; sets `everywhere` when every segment runs backwards,
// which no corner can mend.
std::vector<std::size_t> trim_folds(std::vector<Vec2>& edge, const std::vector<Vec2>& dir,
                                    const std::vector<double>& s, std::span<const TrackPoint> pts,
                                    const Interrupt& interrupt, bool& everywhere) {
  const std::size_t n = edge.size();
  const auto nn = static_cast<long long>(n);
  const auto wrap = [&](long long k) { return static_cast<std::size_t>(((k % nn) + nn) % nn); };
  std::vector<std::uint8_t> back(n);
  bool any = false, all = true;
  for (std::size_t k = 0; k < n; ++k) {
    back[k] = dot(sub(edge[(k + 1) % n], edge[k]), dir[k]) <= 0.0;
    any = any || back[k];
    all = all && back[k];
  }
  std::vector<std::size_t> corners;
  everywhere = all;
  if (!any || all) return corners;
  // Centre-line distance from point a forwards to point b [m].
  const double length = s[n];
  const auto along = [&](long long a, long long b) {
    const double d = s[wrap(b)] - s[wrap(a)];
    return d < 0.0 ? d + length : d;
  };
  // Runs of backward segments, from a start that follows a forward one.
  std::size_t start = 0;
  while (back[(start + n - 1) % n]) ++start;
  std::vector<std::uint8_t> moved(n, 0);
  for (std::size_t step = 0; step < n;) {
    const std::size_t a = (start + step) % n;
    if (!back[a]) {
      ++step;
      continue;
    }
    std::size_t len = 0;
    while (back[(a + len) % n]) ++len;
    step += len;
    if (moved[(a + 1) % n]) continue;  // inside a loop already cut
    const auto lo = static_cast<long long>(a), hi = lo + static_cast<long long>(len) - 1;
    const TrackPoint& p = pts[a];
    const double reach = kLoopWidths * (p.w_left + p.w_right);
    // The widest window: r segments either side whose near ends lie within
    // reach of the run, well short of the whole lap.
    const auto fits = [&](long long r) {
      return 2 * r + static_cast<long long>(len) < nn / 2 && along(lo - r + 1, lo) <= reach &&
             along(hi + 1, hi + r) <= reach;
    };
    long long widest = 0;
    for (long long step_r = nn; step_r > 0; step_r /= 2) {
      while (fits(widest + step_r)) widest += step_r;
    }
    std::vector<Cut> cuts;
    for (long long r = 1; r <= widest; r = r == widest ? widest + 1 : std::min(2 * r, widest)) {
      std::vector<Cut> found = loops_between(edge, lo - r, hi + r, interrupt);
      if (std::any_of(found.begin(), found.end(),
                      [&](const Cut& c) { return c.i <= lo && c.j >= hi; })) {
        cuts = std::move(found);
        break;
      }
    }
    for (const Cut& c : cuts) {
      for (long long k = c.i + 1; k <= c.j; ++k) {
        edge[wrap(k)] = c.at;
        moved[wrap(k)] = 1;
      }
      corners.push_back(wrap(c.i + 1));
    }
  }
  std::sort(corners.begin(), corners.end());
  return corners;
}

std::string lines_text(const std::vector<std::size_t>& rows,
                       const std::vector<std::size_t>& lines) {
  std::string out;
  const std::size_t shown = std::min<std::size_t>(rows.size(), 6);
  for (std::size_t k = 0; k < shown; ++k) {
    if (k > 0) out += ", ";
    out += std::to_string(rows[k] < lines.size() ? lines[rows[k]] : rows[k] + 1);
  }
  if (rows.size() > shown) out += ", ...";
  return out;
}

}  // namespace

void Track::add_wall_loop(std::span<const Vec2> loop) {
  const auto first = static_cast<std::uint32_t>(wall_.size());
  wall_.insert(wall_.end(), loop.begin(), loop.end());
  const auto end = static_cast<std::uint32_t>(wall_.size());
  for (std::uint32_t v = first; v < end; ++v) next_.push_back(v + 1 < end ? v + 1 : first);
  loop_.push_back(end);
}

void Track::build_edges(const Source& rows, std::vector<std::uint32_t>& wall_rows,
                        const Interrupt& interrupt) {
  const std::size_t n = points_.size();
  // Edge points along the bisector normal of the two segments meeting there.
  left_.resize(n);
  right_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Vec2 nl = bisector_normal(i, rows);
    left_[i] =
        Vec2{centre_[i].x + points_[i].w_left * nl.x, centre_[i].y + points_[i].w_left * nl.y};
    right_[i] =
        Vec2{centre_[i].x - points_[i].w_right * nl.x, centre_[i].y - points_[i].w_right * nl.y};
  }
  bool left_back = false, right_back = false;
  const std::vector<std::size_t> left_corners =
      trim_folds(left_, dir_, s_, points_, interrupt, left_back);
  const std::vector<std::size_t> right_corners =
      trim_folds(right_, dir_, s_, points_, interrupt, right_back);
  if (left_back || right_back) {
    const char* side = left_back ? "left" : "right";
    rows.fail(0, std::string("the ") + side + " edge folds back all the way round: w_tr_" + side +
                     "_m is larger than the radius of every bend");
  }
  if (!left_corners.empty() || !right_corners.empty()) {
    std::string note = "edges trimmed where a bend is tighter than the width:";
    if (!left_corners.empty()) {
      note += " the left edge at " + std::to_string(left_corners.size()) + " corner" +
              (left_corners.size() == 1 ? "" : "s") + " (line" +
              (left_corners.size() == 1 ? " " : "s ") + lines_text(left_corners, rows.lines) + ")";
    }
    if (!right_corners.empty()) {
      note += std::string(left_corners.empty() ? "" : ",") + " the right edge at " +
              std::to_string(right_corners.size()) + " corner" +
              (right_corners.size() == 1 ? "" : "s") + " (line" +
              (right_corners.size() == 1 ? " " : "s ") + lines_text(right_corners, rows.lines) +
              ")";
    }
    notes_.push_back(note);
  }
  // The walls: each edge without the repeats its cut corners leave.
  wall_rows.clear();
  for (const std::vector<Vec2>* edge : {&left_, &right_}) {
    std::vector<Vec2> loop;
    for (std::size_t i = 0; i < n; ++i) {
      const Vec2 p = (*edge)[i];
      if (!loop.empty() && p.x == loop.back().x && p.y == loop.back().y) continue;
      loop.push_back(p);
      wall_rows.push_back(static_cast<std::uint32_t>(i));
    }
    while (loop.size() > 1 && loop.back().x == loop.front().x && loop.back().y == loop.front().y) {
      loop.pop_back();
      wall_rows.pop_back();
    }
    add_wall_loop(loop);
  }
}

void Track::check_walls(const Source& rows, std::span<const std::uint32_t> wall_rows,
                        const Interrupt& interrupt) {
  std::vector<Polyline> lines;
  lines.push_back(Polyline{centre_, true});
  for (std::size_t k = 0; k < boundary_count(); ++k) lines.push_back(Polyline{boundary(k), true});
  std::optional<Crossing> c = find_crossing(lines, interrupt);
  if (!c) return;
  // A centre line that crosses itself is named as such, whatever else overlaps.
  if (c->line_a != 0 || c->line_b != 0) {
    if (auto own = find_crossing(std::span<const Polyline>(lines.data(), 1), interrupt)) c = own;
  }
  const auto row = [&](std::size_t line, std::size_t seg) -> std::size_t {
    if (line == 0) return seg;
    return wall_rows[loop_[line - 1] + seg];
  };
  if (c->line_a == 0 && c->line_b == 0) {
    const std::size_t i = std::min(c->seg_a, c->seg_b), j = std::max(c->seg_a, c->seg_b);
    rows.fail(j, "the centre line crosses itself (segment from line " +
                     std::to_string(rows.line_of(i)) + " meets the one from line " +
                     std::to_string(rows.line_of(j)) + ")");
  }
  if (wall_rows.empty()) {
    // A map: its walls were checked as they were built, so the centre line meets one.
    const std::size_t seg = c->line_a == 0 ? c->seg_a : c->seg_b;
    rows.fail(seg, "the centre line runs into a wall of the map (the segment from this line)");
  }
  const std::size_t a = row(c->line_a, c->seg_a), b = row(c->line_b, c->seg_b);
  const std::size_t i = std::min(a, b), j = std::max(a, b);
  rows.fail(j, "the track's edges overlap (near the segments from lines " +
                   std::to_string(rows.line_of(i)) + " and " + std::to_string(rows.line_of(j)) +
                   ")");
}

namespace {

// Contours of the walls of an occupancy grid: the grid with a wall border
// all round, points halfway between a free and a wall cell centre, free
// space on the left of each loop, two wall cells meeting at a corner
// joined. Points in cell units of that padded grid, whose cell (i, j) (j
// counted upwards) has its centre at (i, j).
std::vector<std::vector<Vec2>> wall_contours(const OccupancyGrid& g, const Interrupt& interrupt) {
  const std::size_t w = g.width, h = g.height;
  const auto free_at = [&](std::size_t i, std::size_t j) {
    return i != 0 && j != 0 && i <= w && j <= h && g.free[(h - j) * w + (i - 1)] != 0;
  };
  const auto halfway = [](std::size_t i0, std::size_t j0, std::size_t i1, std::size_t j1) {
    return Vec2{0.5 * static_cast<double>(i0 + i1), 0.5 * static_cast<double>(j0 + j1)};
  };
  return contours(w + 2, h + 2, free_at, halfway, interrupt);
}

// Distance from p to the segment a-b.
double to_segment(Vec2 p, Vec2 a, Vec2 b) {
  const Vec2 e = sub(b, a), q = sub(p, a);
  const double ee = dot(e, e);
  const double t = ee > 0.0 ? std::fmin(std::fmax(dot(q, e) / ee, 0.0), 1.0) : 0.0;
  const Vec2 d{q.x - t * e.x, q.y - t * e.y};
  return std::sqrt(dot(d, d));
}

// The closed loop with only the points Douglas and Peucker keep at the
// tolerance: every point dropped lies within `tol` of the segment that
// replaces it.
std::vector<Vec2> simplified(const std::vector<Vec2>& loop, double tol) {
  const std::size_t n = loop.size();
  if (n <= 4) return loop;
  std::size_t far = 0;
  double far_d = -1.0;
  for (std::size_t k = 1; k < n; ++k) {
    const double d = dot(sub(loop[k], loop[0]), sub(loop[k], loop[0]));
    if (d > far_d) {
      far_d = d;
      far = k;
    }
  }
  std::vector<std::uint8_t> keep(n, 0);
  keep[0] = keep[far] = 1;
  std::vector<std::pair<std::size_t, std::size_t>> todo{{0, far}, {far, n}};
  while (!todo.empty()) {
    const auto [a, b] = todo.back();
    todo.pop_back();
    const Vec2 pa = loop[a], pb = loop[b % n];
    double worst = -1.0;
    std::size_t at = a;
    for (std::size_t k = a + 1; k < b; ++k) {
      const double d = to_segment(loop[k], pa, pb);
      if (d > worst) {
        worst = d;
        at = k;
      }
    }
    if (worst > tol) {
      keep[at] = 1;
      todo.emplace_back(a, at);
      todo.emplace_back(at, b);
    }
  }
  std::vector<Vec2> out;
  for (std::size_t k = 0; k < n; ++k) {
    if (keep[k]) out.push_back(loop[k]);
  }
  return out;
}

}  // namespace

// Walls simplified within a quarter of a cell: a contour point lies within
// half a cell of the border between a free and a wall cell, so a wall lies
// within three quarters of a cell of where the map has it. Contours are at
// least 0.7 cells apart, so the simplified loops stay apart; should two meet
// after all, both are kept as traced (less any point on a straight line).
void Track::build_walls_from_map(const Interrupt& interrupt) {
  constexpr double kTolerance = 0.25;  // [cells]
  const OccupancyGrid& g = *map_;
  const std::vector<std::vector<Vec2>> traced_loops = wall_contours(g, interrupt);
  const double c = std::cos(g.origin_yaw), s = std::sin(g.origin_yaw), r = g.resolution;
  // Cell units of the padded grid to the world: (i, j) is the centre of map
  // cell (i - 1, j - 1) counted from the lower left.
  const auto to_world = [&](Vec2 p) {
    const double mx = (p.x - 0.5) * r, my = (p.y - 0.5) * r;
    return Vec2{g.origin_x + (c * mx - s * my), g.origin_y + (s * mx + c * my)};
  };
  std::vector<double> tol(traced_loops.size(), kTolerance);
  std::vector<std::vector<Vec2>> loops(traced_loops.size());
  std::size_t traced = 0;
  for (std::size_t k = 0; k < traced_loops.size(); ++k) traced += traced_loops[k].size();
  std::vector<std::uint8_t> stale(traced_loops.size(), 1);
  for (;;) {
    for (std::size_t k = 0; k < traced_loops.size(); ++k) {
      if (!stale[k]) continue;
      loops[k] = simplified(traced_loops[k], tol[k]);
      for (Vec2& p : loops[k]) p = to_world(p);
      stale[k] = 0;
    }
    std::vector<Polyline> lines;
    for (const auto& l : loops) lines.push_back(Polyline{l, true});
    const std::optional<Crossing> x = find_crossing(lines, interrupt);
    if (!x) break;
    if (tol[x->line_a] == 0.0 && tol[x->line_b] == 0.0) {
      throw std::logic_error("korvo_world: the walls traced from a map cross");
    }
    tol[x->line_a] = tol[x->line_b] = 0.0;
    stale[x->line_a] = stale[x->line_b] = 1;
  }
  std::size_t kept = 0;
  for (const auto& l : loops) {
    add_wall_loop(l);
    kept += l.size();
  }
  notes_.push_back("walls: " + std::to_string(loops.size()) + " loop" +
                   (loops.size() == 1 ? "" : "s") + " of " + std::to_string(kept) +
                   " points, traced round the map's walls (" + std::to_string(traced) +
                   " points) and simplified within a quarter of a cell");
}

}  // namespace korvo::world
