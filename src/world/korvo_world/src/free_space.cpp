// A centre line from the free space of a map: the loop halfway between the
// walls a car drives round and the walls round it.
//
// Work on the grid with a wall border all round, cells (i, j) with j
// counted upwards:
// 1. the free region to race in: the one holding the start point or, when
//    that lies in no free cell, the largest that does not reach the edge of
//    the map (the largest of all when each does); every other cell blocks.
//    The rest works on the box round that region and a cell more;
// 2. the blocking cells next to the region (its rim) in 8-connected pieces:
//    the piece holding the lowest rim cell is the outside, the others
//    islands within the region;
// 3. the distance from every cell to its nearest blocking cell, exactly
//    (Felzenszwalb and Huttenlocher's two passes), keeping that cell, which
//    for a cell of the region lies on the rim;
// 4. the islands to drive round: with one, that one; with several, the
//    pieces grown by the region's cells in order of distance, pieces
//    joining as their growth meets: the group that meets the outside last,
//    at the widest gap, is driven round (islands close to it, a cone beside
//    the infield, join it first and are driven round too);
// 5. each cell of the region sides with the group or the rest by its
//    nearest blocking cell; the centre line is the contour between the
//    sides, its points placed where the distances to the two sides are
//    equal;
// 6. the loop smoothed over 3 cells, resampled every 2 cells, started at the
//    point nearest the start and turned to run as asked, each point's widths
//    its distance to the nearest wall.
#include "free_space.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "contours.hpp"
#include "geometry.hpp"

namespace korvo::world::detail {
namespace {

constexpr std::int32_t kNone = -1;

// Labels of the connected pieces of the cells where `member` holds (4- or
// 8-connected); kNone elsewhere. Returns the number of pieces.
template <class Member>
std::int32_t label(std::size_t w, std::size_t h, Member&& member, bool diagonal,
                   std::vector<std::int32_t>& out, const Interrupt& interrupt) {
  out.assign(w * h, kNone);
  std::vector<std::uint32_t> stack;
  std::int32_t count = 0;
  for (std::size_t c0 = 0; c0 < w * h; ++c0) {
    if (out[c0] != kNone || !member(c0)) continue;
    if (interrupt && count % 4096 == 0) interrupt();
    out[c0] = count;
    stack.push_back(static_cast<std::uint32_t>(c0));
    while (!stack.empty()) {
      const std::size_t c = stack.back();
      stack.pop_back();
      const std::size_t i = c % w, j = c / w;
      for (int dj = -1; dj <= 1; ++dj) {
        for (int di = -1; di <= 1; ++di) {
          if ((di == 0 && dj == 0) || (!diagonal && di != 0 && dj != 0)) continue;
          if ((di < 0 && i == 0) || (dj < 0 && j == 0) || (di > 0 && i + 1 == w) ||
              (dj > 0 && j + 1 == h)) {
            continue;
          }
          const std::size_t n = (j + dj) * w + (i + di);
          if (out[n] != kNone || !member(n)) continue;
          out[n] = count;
          stack.push_back(static_cast<std::uint32_t>(n));
        }
      }
    }
    ++count;
  }
  return count;
}

// For every cell the nearest cell where `site` holds (its index), by
// squared Euclidean distance between centres; every column and every row
// must hold a site.
template <class Site>
std::vector<std::int32_t> nearest_sites(std::size_t w, std::size_t h, Site&& site,
                                        const Interrupt& interrupt) {
  // Along each column: the row of the nearest site in that column.
  std::vector<std::int32_t> row(w * h);
  for (std::size_t i = 0; i < w; ++i) {
    std::int32_t last = -1;
    for (std::size_t j = 0; j < h; ++j) {
      if (site(j * w + i)) last = static_cast<std::int32_t>(j);
      row[j * w + i] = last;
    }
    last = -1;
    for (std::size_t j = h; j-- > 0;) {
      if (site(j * w + i)) last = static_cast<std::int32_t>(j);
      const auto jj = static_cast<std::int32_t>(j);
      std::int32_t& r = row[j * w + i];
      if (last >= 0 && (r < 0 || last - jj < jj - r)) r = last;
    }
  }
  if (interrupt) interrupt();
  // Along each row: the lower envelope of the parabolas (x - i)^2 + f(i).
  std::vector<std::int32_t> out(w * h);
  std::vector<std::size_t> v(w);
  std::vector<double> z(w + 1);
  std::vector<double> f(w);
  for (std::size_t j = 0; j < h; ++j) {
    if (interrupt && j % 512 == 0) interrupt();
    for (std::size_t i = 0; i < w; ++i) {
      const double d = static_cast<double>(static_cast<std::int64_t>(j) - row[j * w + i]);
      f[i] = d * d;
    }
    std::size_t k = 0;
    v[0] = 0;
    z[0] = -std::numeric_limits<double>::infinity();
    z[1] = std::numeric_limits<double>::infinity();
    for (std::size_t q = 1; q < w; ++q) {
      const double dq = static_cast<double>(q);
      double s;
      for (;;) {
        const double dv = static_cast<double>(v[k]);
        s = ((f[q] + dq * dq) - (f[v[k]] + dv * dv)) / (2.0 * dq - 2.0 * dv);
        if (s > z[k]) break;
        --k;  // z[0] is -inf, so this stops at the first parabola
      }
      ++k;
      v[k] = q;
      z[k] = s;
      z[k + 1] = std::numeric_limits<double>::infinity();
    }
    k = 0;
    for (std::size_t q = 0; q < w; ++q) {
      while (z[k + 1] < static_cast<double>(q)) ++k;
      const std::size_t i = v[k];
      out[j * w + q] = row[j * w + i] * static_cast<std::int32_t>(w) + static_cast<std::int32_t>(i);
    }
  }
  return out;
}

// Disjoint sets, by size (walls), with the halving of paths.
struct Sets {
  std::vector<std::int32_t> parent;
  std::vector<std::int32_t> walls;    // blocking cells in the set (at its root)
  std::vector<std::uint8_t> outside;  // the set holds the outside (at its root)
  std::int32_t find(std::int32_t c) {
    while (parent[c] != c) {
      parent[c] = parent[parent[c]];
      c = parent[c];
    }
    return c;
  }
};

}  // namespace

std::vector<TrackPoint> centre_line_from_free_space(const OccupancyGrid& g, const MapStart& start,
                                                    const std::string& source,
                                                    std::vector<std::string>& notes,
                                                    const Interrupt& interrupt) {
  const auto fail = [&](const std::string& why) {
    throw std::invalid_argument("korvo_world: " + source + ": " + why);
  };
  const std::size_t pw = g.width + 2, ph = g.height + 2;
  const auto is_free = [&](std::size_t c) {
    const std::size_t i = c % pw, j = c / pw;
    return i != 0 && j != 0 && i + 1 != pw && j + 1 != ph &&
           g.free[(g.height - j) * g.width + (i - 1)] != 0;
  };
  // World and padded-cell coordinates.
  const double cy = std::cos(g.origin_yaw), sy = std::sin(g.origin_yaw), r = g.resolution;
  const auto to_world = [&](Vec2 p) {
    const double mx = (p.x - 0.5) * r, my = (p.y - 0.5) * r;
    return Vec2{g.origin_x + (cy * mx - sy * my), g.origin_y + (sy * mx + cy * my)};
  };
  const auto to_cells = [&](Vec2 p) {
    const double dx = p.x - g.origin_x, dy = p.y - g.origin_y;
    return Vec2{(cy * dx + sy * dy) / r + 0.5, (cy * dy - sy * dx) / r + 0.5};
  };

  // 1. The free region, and the box round it.
  std::vector<std::int32_t> region;
  const std::int32_t regions = label(pw, ph, is_free, false, region, interrupt);
  if (regions == 0) fail("the map has no free cell");
  std::int32_t chosen = kNone;
  const Vec2 sc = to_cells(Vec2{start.x, start.y});
  const double fi = std::floor(sc.x + 0.5), fj = std::floor(sc.y + 0.5);
  if (fi >= 1.0 && fj >= 1.0 && fi < static_cast<double>(pw - 1) &&
      fj < static_cast<double>(ph - 1)) {
    chosen = region[static_cast<std::size_t>(fj) * pw + static_cast<std::size_t>(fi)];
  }
  std::vector<std::int64_t> size(regions, 0);
  std::vector<std::uint8_t> edge(regions, 0);
  for (std::size_t c = 0; c < pw * ph; ++c) {
    if (region[c] == kNone) continue;
    ++size[region[c]];
    const std::size_t i = c % pw, j = c / pw;
    if (i == 1 || j == 1 || i + 2 == pw || j + 2 == ph) edge[region[c]] = 1;
  }
  const char* why = "the free region holding the start point";
  if (chosen == kNone) {
    for (const bool inner : {true, false}) {
      for (std::int32_t k = 0; k < regions; ++k) {
        if ((inner && edge[k]) || (chosen != kNone && size[k] <= size[chosen])) continue;
        chosen = k;
      }
      if (chosen != kNone) break;
    }
    why = edge[chosen] ? "the largest free region" : "the largest free region within the map";
  }
  std::size_t i0 = pw, i1 = 0, j0 = ph, j1 = 0;
  for (std::size_t c = 0; c < pw * ph; ++c) {
    if (region[c] != chosen) continue;
    i0 = std::min(i0, c % pw);
    i1 = std::max(i1, c % pw);
    j0 = std::min(j0, c / pw);
    j1 = std::max(j1, c / pw);
  }
  // The box: cell (i, j) of it is padded cell (i + ox, j + oy); its outer
  // ring blocks.
  const std::size_t ox = i0 - 1, oy = j0 - 1, w = i1 - i0 + 3, h = j1 - j0 + 3, cells = w * h;
  std::vector<std::uint8_t> in(cells, 0);
  std::vector<std::int32_t> members;  // the region's cells
  for (std::size_t j = 0; j < h; ++j) {
    for (std::size_t i = 0; i < w; ++i) {
      if (region[(j + oy) * pw + (i + ox)] == chosen) {
        in[j * w + i] = 1;
        members.push_back(static_cast<std::int32_t>(j * w + i));
      }
    }
  }
  region.clear();
  region.shrink_to_fit();
  const auto neighbours = [&](std::size_t c, auto&& fn) {
    const std::size_t i = c % w, j = c / w;
    for (int dj = -1; dj <= 1; ++dj) {
      for (int di = -1; di <= 1; ++di) {
        if ((di == 0 && dj == 0) || (di < 0 && i == 0) || (dj < 0 && j == 0) ||
            (di > 0 && i + 1 == w) || (dj > 0 && j + 1 == h)) {
          continue;
        }
        fn((j + dj) * w + (i + di));
      }
    }
  };

  // 2. The rim in pieces, the outside first.
  std::vector<std::uint8_t> rim(cells, 0);
  for (const std::int32_t c : members) {
    neighbours(static_cast<std::size_t>(c), [&](std::size_t n) { rim[n] = rim[n] | !in[n]; });
  }
  std::vector<std::int32_t> piece;
  const std::int32_t pieces = label(
      w, h, [&](std::size_t c) { return rim[c] != 0; }, true, piece, interrupt);
  if (pieces < 2) {
    fail(
        "the map holds no loop: no wall lies inside the free space round the start point, so "
        "there is nothing to drive round (give a centre line with the map)");
  }

  // 3. Nearest blocking cells.
  const std::vector<std::int32_t> site = nearest_sites(
      w, h, [&](std::size_t c) { return !in[c]; }, interrupt);
  const auto dist2 = [&](std::size_t c, std::int32_t s) {
    const double di =
        static_cast<double>(static_cast<std::int64_t>(c % w) - s % static_cast<std::int32_t>(w));
    const double dj =
        static_cast<double>(static_cast<std::int64_t>(c / w) - s / static_cast<std::int32_t>(w));
    return di * di + dj * dj;
  };

  // 4. The islands driven round.
  std::vector<std::uint8_t> driven(pieces, 0);
  if (pieces == 2) {
    driven[1] = 1;
  } else {
    std::vector<std::pair<double, std::int32_t>> order;
    order.reserve(members.size());
    for (const std::int32_t c : members)
      order.emplace_back(dist2(static_cast<std::size_t>(c), site[c]), c);
    std::sort(order.begin(), order.end());
    if (interrupt) interrupt();
    // Sets: the pieces (0 to pieces - 1), then each cell of the region at
    // pieces + its place in `order`.
    std::vector<std::int32_t> slot(cells, kNone);
    double last_meeting = -1.0;
    std::int32_t last_walls = -1;
    Sets sets;
    // Grows the pieces by the cells nearer than `upto` (squared, cells^2) in
    // order; when `record`, keeps the distance at which the last group of
    // islands meets the outside (and, of those meeting then, the walls of
    // the largest).
    const auto grow = [&](double upto, bool record) {
      const std::size_t n = static_cast<std::size_t>(pieces) + order.size();
      sets.parent.resize(n);
      std::iota(sets.parent.begin(), sets.parent.end(), 0);
      sets.walls.assign(n, 0);
      sets.outside.assign(n, 0);
      std::fill(slot.begin(), slot.end(), kNone);
      for (std::size_t c = 0; c < cells; ++c) {
        if (rim[c]) ++sets.walls[piece[c]];
      }
      sets.outside[0] = 1;
      for (std::size_t k = 0; k < order.size() && order[k].first < upto; ++k) {
        if (interrupt && k % 65536 == 0) interrupt();
        const auto c = static_cast<std::size_t>(order[k].second);
        const auto self = static_cast<std::int32_t>(static_cast<std::size_t>(pieces) + k);
        slot[c] = self;
        const double level = order[k].first;
        neighbours(c, [&](std::size_t nc) {
          const std::int32_t other = rim[nc] ? piece[nc] : slot[nc];
          if (other == kNone) return;
          std::int32_t a = sets.find(self), b = sets.find(other);
          if (a == b) return;
          const std::int32_t island = sets.outside[a] ? b : a;
          if (record && sets.outside[a] != sets.outside[b] && sets.walls[island] > 0 &&
              (level > last_meeting ||
               (level == last_meeting && sets.walls[island] > last_walls))) {
            last_meeting = level;
            last_walls = sets.walls[island];
          }
          if (sets.walls[a] < sets.walls[b]) std::swap(a, b);
          sets.parent[b] = a;
          sets.walls[a] += sets.walls[b];
          sets.outside[a] = sets.outside[a] | sets.outside[b];
        });
      }
    };
    grow(std::numeric_limits<double>::infinity(), true);
    grow(last_meeting, false);
    // The group about to meet the outside: the one with most walls.
    std::int32_t root = kNone;
    for (std::int32_t k = 1; k < pieces; ++k) {
      const std::int32_t a = sets.find(k);
      if (!sets.outside[a] && (root == kNone || sets.walls[a] > sets.walls[root])) root = a;
    }
    for (std::int32_t k = 1; k < pieces; ++k) driven[k] = sets.find(k) == root;
  }
  std::int32_t islands = 0;
  for (std::int32_t k = 1; k < pieces; ++k) islands += driven[k];

  // 5. Sides, and the contour between them. Blocking cells off the rim
  // side with nobody: the group's side then has a hole inside each island,
  // whose loop runs the other way round.
  const auto side = [&](std::size_t c) {
    if (in[c]) return driven[piece[site[c]]] != 0;
    return rim[c] != 0 && driven[piece[c]] != 0;
  };
  const auto between = [&](std::size_t ia, std::size_t ja, std::size_t ib, std::size_t jb) {
    const std::size_t a = ja * w + ia, b = jb * w + ib;
    double t = 0.5;
    if (in[a] && in[b]) {
      // Distance to the group minus distance to the rest, at either cell.
      const double fa = std::sqrt(dist2(a, site[a])) - std::sqrt(dist2(a, site[b]));
      const double fb = std::sqrt(dist2(b, site[a])) - std::sqrt(dist2(b, site[b]));
      if (fa - fb != 0.0) t = std::fmin(std::fmax(fa / (fa - fb), 0.0), 1.0);
    }
    const double xa = static_cast<double>(ia + ox), ya = static_cast<double>(ja + oy);
    return Vec2{xa + t * (static_cast<double>(ib + ox) - xa),
                ya + t * (static_cast<double>(jb + oy) - ya)};
  };
  const auto held = [&](std::size_t i, std::size_t j) { return side(j * w + i); };
  std::vector<std::vector<Vec2>> loops = contours(w, h, held, between, interrupt);
  // The outer boundary of the group's side: the loop enclosing most.
  const auto area = [](const std::vector<Vec2>& l) {
    double a = 0.0;
    for (std::size_t k = 0; k < l.size(); ++k) a += cross(l[k], l[(k + 1) % l.size()]);
    return 0.5 * a;
  };
  if (loops.empty()) fail("the map holds no loop round its walls");
  std::size_t best = 0;
  for (std::size_t k = 1; k < loops.size(); ++k) {
    if (area(loops[k]) > area(loops[best])) best = k;
  }
  if (!(area(loops[best]) > 0.0)) fail("the map holds no loop round its walls");

  // 6. World points, smoothed and resampled.
  std::vector<TrackPoint> raw;
  for (const Vec2 p : loops[best]) {
    const Vec2 q = to_world(p);
    raw.push_back(TrackPoint{q.x, q.y, 1.0, 1.0});
  }
  double length = 0.0;
  for (std::size_t k = 0; k < raw.size(); ++k) {
    const TrackPoint& a = raw[k];
    const TrackPoint& b = raw[(k + 1) % raw.size()];
    length += std::hypot(b.x - a.x, b.y - a.y);
  }
  if (3.0 * r < length / 4.0) raw = Track::smoothed(raw, 3.0 * r);
  const double spacing = 2.0 * r;
  const auto count = static_cast<std::size_t>(std::max(3.0, std::floor(length / spacing)));
  std::vector<double> cum(raw.size() + 1, 0.0);
  for (std::size_t k = 0; k < raw.size(); ++k) {
    const TrackPoint& a = raw[k];
    const TrackPoint& b = raw[(k + 1) % raw.size()];
    cum[k + 1] = cum[k] + std::hypot(b.x - a.x, b.y - a.y);
  }
  std::vector<Vec2> pts;
  for (std::size_t m = 0, k = 0; m < count; ++m) {
    const double want = cum.back() * static_cast<double>(m) / static_cast<double>(count);
    while (k + 1 < raw.size() && cum[k + 1] <= want) ++k;
    const TrackPoint& a = raw[k];
    const TrackPoint& b = raw[(k + 1) % raw.size()];
    const double len = cum[k + 1] - cum[k];
    const double t = len > 0.0 ? (want - cum[k]) / len : 0.0;
    pts.push_back(Vec2{a.x + t * (b.x - a.x), a.y + t * (b.y - a.y)});
  }
  // Direction: counter-clockwise (the loop runs so), or the one nearer the
  // start heading; then the point nearest the start first.
  const auto nearest = [&]() {
    std::size_t best_k = 0;
    double best_d = std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < pts.size(); ++k) {
      const double d = std::hypot(pts[k].x - start.x, pts[k].y - start.y);
      if (d < best_d) {
        best_d = d;
        best_k = k;
      }
    }
    return best_k;
  };
  bool clockwise = false;
  if (start.yaw) {
    const std::size_t k = nearest(), n = pts.size();
    const Vec2 t = sub(pts[(k + 1) % n], pts[(k + n - 1) % n]);
    if (t.x * std::cos(*start.yaw) + t.y * std::sin(*start.yaw) < 0.0) {
      std::reverse(pts.begin(), pts.end());
      clockwise = true;
    }
  }
  std::rotate(pts.begin(), pts.begin() + static_cast<std::ptrdiff_t>(nearest()), pts.end());
  std::vector<TrackPoint> out;
  double narrowest = std::numeric_limits<double>::infinity();
  for (const Vec2 p : pts) {
    // Widths: from the cell's centre to the nearest blocking cell's edge.
    const Vec2 c = to_cells(p);
    const double ci = std::floor(c.x + 0.5) - static_cast<double>(ox);
    const double cj = std::floor(c.y + 0.5) - static_cast<double>(oy);
    const auto i =
        static_cast<std::size_t>(std::fmin(std::fmax(ci, 0.0), static_cast<double>(w - 1)));
    const auto j =
        static_cast<std::size_t>(std::fmin(std::fmax(cj, 0.0), static_cast<double>(h - 1)));
    const double clear =
        std::fmax((std::sqrt(dist2(j * w + i, site[j * w + i])) - 0.5) * r, 0.5 * r);
    narrowest = std::fmin(narrowest, clear);
    out.push_back(TrackPoint{p.x, p.y, clear, clear});
  }
  char text[400];
  std::snprintf(text, sizeof text,
                "centre line taken from the map: the loop halfway between the walls round %d "
                "island%s of wall in %s, %zu points, %.1f m, narrowest gap %.2f m; the start line "
                "at (%.2f, %.2f), running %s",
                islands, islands == 1 ? "" : "s", why, out.size(), length, 2.0 * narrowest,
                out[0].x, out[0].y, clockwise ? "clockwise" : "counter-clockwise");
  notes.push_back(text);
  return out;
}

}  // namespace korvo::world::detail
