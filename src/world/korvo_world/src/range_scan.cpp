#include "korvo/world/track.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "geometry.hpp"
#include "rough_angle.hpp"

namespace korvo::world {

using namespace detail;

namespace {
constexpr std::size_t kMaxBeams = 1'000'000;
}  // namespace

ScanPattern::ScanPattern(std::size_t beams, double fov, double max_range)
    : fov_(fov), max_range_(max_range), step_(0.0) {
  if (beams == 0) throw std::invalid_argument("korvo_world: beams must be at least 1");
  if (beams > kMaxBeams) {
    throw std::invalid_argument("korvo_world: beams must be at most " + std::to_string(kMaxBeams));
  }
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
      // Clamped before the conversion: with beams finer than the rounding
      // of an angle the quotients pass any integer's range.
      const std::size_t i0 = flo <= 0.0 ? 0 : static_cast<std::size_t>(flo);
      const auto i1 = static_cast<std::size_t>(std::fmin(fhi, static_cast<double>(beams - 1)));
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
      const auto i1 = static_cast<std::size_t>(std::fmin(fhi, static_cast<double>(beams - 1)));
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
  Scan s{x,
         y,
         std::cos(yaw),
         std::sin(yaw),
         pattern.beams(),
         pattern.fov_ / 2.0,
         pattern.step_,
         range,
         pattern.cos_.data(),
         pattern.sin_.data(),
         out.data()};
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
  Scan::End ends[kChunk + 1];
  double done2 = -1.0;  // chunks at most this far (squared) are done
  double band = band_;
  for (int pass = 0;; ++pass) {
    const bool last = pass == 8 || band >= s.range;
    const double upto2 = last ? range2 : band * band;
    for (const Chunk& ch : chunks_) {
      const double d2 = box_d2(ch.x0, ch.y0, ch.x1, ch.y1, p);
      if (d2 > range2 || d2 <= done2 || d2 > upto2) continue;
      const double reach = s.reach(Vec2{ch.cx, ch.cy}, ch.radius);
      const std::uint32_t m = ch.count;
      for (std::uint32_t k = 0; k <= m; ++k) {
        // The chunk's last segment may end at its loop's first point.
        const std::uint32_t v = k < m ? ch.begin + k : next_[ch.begin + m - 1];
        ends[k] = Scan::End{s.to_scan(wall_[v]), none, none};
      }
      for (std::uint32_t k = 0; k < m; ++k) s.segment_culled(ends[k], ends[k + 1], reach);
    }
    if (last) break;
    done2 = upto2;
    band *= 2.0;
  }
}

// Every chunk within range in the walls' order, then the obstacles, each segment
// against every beam of its angular extent.
void Track::scan_in_track_order(Scan& s, std::span<const Obstacle> obstacles) const {
  const Vec2 p{s.x, s.y};
  const double range2 = s.range * s.range;
  Vec2 pts[kChunk + 1];
  double angles[kChunk + 1];
  for (const Chunk& ch : chunks_) {
    if (box_d2(ch.x0, ch.y0, ch.x1, ch.y1, p) > range2) continue;
    const std::uint32_t m = ch.count;
    for (std::uint32_t k = 0; k <= m; ++k) {
      // The chunk's last segment may end at its loop's first point.
      const std::uint32_t v = k < m ? ch.begin + k : next_[ch.begin + m - 1];
      pts[k] = s.to_scan(wall_[v]);
      angles[k] = std::atan2(pts[k].y, pts[k].x);
    }
    for (std::uint32_t k = 0; k < m; ++k) s.segment(pts[k], angles[k], pts[k + 1], angles[k + 1]);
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