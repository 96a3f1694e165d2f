#include "crossings.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <stdexcept>
#include <vector>

namespace korvo::world::detail {
namespace {

// A point in units of 2^-39 m: products of two coordinate differences fit in
// 125 bits, so orientations are exact.
struct Point {
  std::int64_t x, y;
  bool operator==(const Point&) const = default;
};
constexpr double kUnitsPerMetre = 0x1p39;
constexpr double kLimit = 4e6;  // [m]

// 128-bit products (a compiler extension: g++ and clang both have it).
__extension__ typedef __int128 Wide;

bool before(Point a, Point b) {
  return a.x < b.x || (a.x == b.x && a.y < b.y);
}

// Sign of the turn a -> b -> c: positive counter-clockwise, 0 collinear.
int orient(Point a, Point b, Point c) {
  const Wide v =
      static_cast<Wide>(b.x - a.x) * (c.y - a.y) - static_cast<Wide>(b.y - a.y) * (c.x - a.x);
  return (v > 0) - (v < 0);
}
// c, collinear with a-b, lies on the closed segment a-b.
bool within(Point a, Point b, Point c) {
  return std::min(a.x, b.x) <= c.x && c.x <= std::max(a.x, b.x) && std::min(a.y, b.y) <= c.y &&
         c.y <= std::max(a.y, b.y);
}
bool meet(Point a, Point b, Point c, Point d) {
  const int o1 = orient(a, b, c), o2 = orient(a, b, d), o3 = orient(c, d, a), o4 = orient(c, d, b);
  if (o1 * o2 < 0 && o3 * o4 < 0) return true;
  return (o1 == 0 && within(a, b, c)) || (o2 == 0 && within(a, b, d)) ||
         (o3 == 0 && within(c, d, a)) || (o4 == 0 && within(c, d, b));
}

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// A segment from its left end p to its right end q (the lower end first when
// upright), with its neighbours on its polyline.
struct Segment {
  Point p, q;
  std::uint32_t line, first;  // polyline, index of the segment's first point there
  std::uint32_t prev = kNone, next = kNone;
};

struct Event {
  Point at;
  std::uint32_t kind;  // 0: the segment starts here, 1: it ends here
  std::uint32_t seg;
};

}  // namespace

std::optional<Crossing> find_crossing(std::span<const Polyline> lines, const Interrupt& interrupt) {
  std::vector<Segment> segs;
  for (std::size_t l = 0; l < lines.size(); ++l) {
    const auto pts = lines[l].points;
    // The points rounded, with repeats of the point before dropped (and for
    // a closed line the last point when it repeats the first).
    std::vector<Point> at;
    std::vector<std::uint32_t> index;
    for (std::size_t i = 0; i < pts.size(); ++i) {
      if (!(std::fabs(pts[i].x) <= kLimit) || !(std::fabs(pts[i].y) <= kLimit)) {
        throw std::invalid_argument("korvo_world: a point lies more than 4e6 m from the origin");
      }
      const Point p{std::llround(pts[i].x * kUnitsPerMetre),
                    std::llround(pts[i].y * kUnitsPerMetre)};
      if (!at.empty() && at.back() == p) continue;
      at.push_back(p);
      index.push_back(static_cast<std::uint32_t>(i));
    }
    const bool closed = lines[l].closed;
    if (closed && at.size() > 1 && at.back() == at.front()) {
      at.pop_back();
      index.pop_back();
    }
    const std::size_t m = at.size();
    if (m < 2) continue;
    const std::size_t count = closed ? m : m - 1;
    const auto base = static_cast<std::uint32_t>(segs.size());
    for (std::size_t k = 0; k < count; ++k) {
      Point a = at[k], b = at[(k + 1) % m];
      if (before(b, a)) std::swap(a, b);
      Segment s{a, b, static_cast<std::uint32_t>(l), index[k]};
      if (k > 0) s.prev = base + static_cast<std::uint32_t>(k - 1);
      if (k + 1 < count) s.next = base + static_cast<std::uint32_t>(k + 1);
      if (closed) {
        if (k == 0) s.prev = base + static_cast<std::uint32_t>(count - 1);
        if (k + 1 == count) s.next = base;
      }
      segs.push_back(s);
    }
  }

  // Two segments of the sweep: a pair of neighbours meets only where one
  // folds back along the other (its far end lies on the other).
  const auto crossing = [&](std::uint32_t a, std::uint32_t b) -> bool {
    const Segment& s = segs[a];
    const Segment& t = segs[b];
    if (s.prev == b || s.next == b) {
      for (const Point e : {t.p, t.q}) {
        if (e == s.p || e == s.q) continue;
        if (orient(s.p, s.q, e) == 0 && within(s.p, s.q, e)) return true;
      }
      for (const Point e : {s.p, s.q}) {
        if (e == t.p || e == t.q) continue;
        if (orient(t.p, t.q, e) == 0 && within(t.p, t.q, e)) return true;
      }
      // Two segments of a closed line of two points lie on each other.
      return s.prev == b && s.next == b;
    }
    return meet(s.p, s.q, t.p, t.q);
  };

  // Order of two segments the sweep crosses: compared where the later of
  // them starts, which for segments that do not meet is their order all
  // along the stretch both span.
  const auto below = [&](std::uint32_t a, std::uint32_t b) {
    if (a == b) return false;
    const Segment& s = segs[a];
    const Segment& t = segs[b];
    if (!before(t.p, s.p)) {
      int o = orient(s.p, s.q, t.p);
      if (o == 0) o = orient(s.p, s.q, t.q);
      return o == 0 ? a < b : o > 0;
    }
    int o = orient(t.p, t.q, s.p);
    if (o == 0) o = orient(t.p, t.q, s.q);
    return o == 0 ? a < b : o < 0;
  };

  std::vector<Event> events;
  events.reserve(2 * segs.size());
  for (std::uint32_t k = 0; k < segs.size(); ++k) {
    events.push_back(Event{segs[k].p, 0, k});
    events.push_back(Event{segs[k].q, 1, k});
  }
  // Starts before ends at one point, so segments that touch there are in the
  // sweep together.
  std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
    if (a.at != b.at) return before(a.at, b.at);
    if (a.kind != b.kind) return a.kind < b.kind;
    return a.seg < b.seg;
  });

  std::set<std::uint32_t, decltype(below)> sweep(below);
  std::vector<std::set<std::uint32_t, decltype(below)>::iterator> where(segs.size(), sweep.end());
  const auto found = [&](std::uint32_t a, std::uint32_t b) {
    const Segment& s = segs[std::min(a, b)];
    const Segment& t = segs[std::max(a, b)];
    return Crossing{s.line, s.first, t.line, t.first};
  };
  for (std::size_t e = 0; e < events.size(); ++e) {
    if (interrupt && (e & 0xffff) == 0) interrupt();
    const Event& ev = events[e];
    if (ev.kind == 0) {
      const auto it = sweep.insert(ev.seg).first;
      where[ev.seg] = it;
      if (it != sweep.begin() && crossing(*std::prev(it), ev.seg))
        return found(*std::prev(it), ev.seg);
      const auto up = std::next(it);
      if (up != sweep.end() && crossing(ev.seg, *up)) return found(ev.seg, *up);
    } else {
      const auto it = where[ev.seg];
      const auto up = std::next(it);
      if (it != sweep.begin() && up != sweep.end() && crossing(*std::prev(it), *up)) {
        return found(*std::prev(it), *up);
      }
      sweep.erase(it);
    }
  }
  return std::nullopt;
}

}  // namespace korvo::world::detail
