// The range scan skips work (chunks out of range, segments and beams that
// cannot shorten a range, nearest chunks first, atan2 wherever a rough angle
// settles a segment's beams); none of that may move a single bit of a range.
// Compared here with the plain scan: every chunk of 16 wall segments within
// range, loop by loop, each segment against the beams of its angular extent,
// then the obstacles, with the same arithmetic.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "korvo/sim/hash.hpp"
#include "korvo/world/track.hpp"
#include "rough_angle.hpp"
#include "world_fixtures.hpp"

namespace {

using korvo::Vec2;
using korvo::world::Obstacle;
using korvo::world::ScanPattern;
using korvo::world::Track;
constexpr double kPi = std::numbers::pi;

double cross(Vec2 a, Vec2 b) {
  return (a.x * b.y) - (a.y * b.x);
}

double box_d2(double x0, double y0, double x1, double y1, Vec2 p) {
  const double dx = std::fmax(std::fmax(x0 - p.x, 0.0), p.x - x1);
  const double dy = std::fmax(std::fmax(y0 - p.y, 0.0), p.y - y1);
  return (dx * dx) + (dy * dy);
}

// The scan without any culling or reordering.
void plain_scan(const Track& track, double x, double y, double yaw, const ScanPattern& pattern,
                const std::vector<Obstacle>& obstacles, std::vector<double>& r) {
  constexpr std::size_t kChunk = 16;
  const std::size_t beams = pattern.beams();
  const double range = pattern.max_range();
  const double half = pattern.fov() / 2.0;
  const double step = beams > 1 ? pattern.fov() / static_cast<double>(beams - 1) : 0.0;
  std::vector<double> bc(beams), bs(beams);
  for (std::size_t i = 0; i < beams; ++i) {
    bc[i] = std::cos(pattern.angle(i));
    bs[i] = std::sin(pattern.angle(i));
  }
  r.assign(beams, range);
  const double cy = std::cos(yaw), sy = std::sin(yaw);
  const auto to_scan = [&](Vec2 w) {
    const double dx = w.x - x, dy = w.y - y;
    return Vec2{dx * cy + dy * sy, dy * cy - dx * sy};
  };
  const auto hit = [&](std::size_t i, Vec2 a, Vec2 e) {
    const Vec2 dir{bc[i], bs[i]};
    const double denom = cross(dir, e);
    if (denom == 0.0) return;
    const double t = cross(a, e) / denom;
    const double u = cross(a, dir) / denom;
    if (t >= 0.0 && u >= 0.0 && u <= 1.0 && t < r[i]) r[i] = t;
  };
  const auto segment = [&](Vec2 a, double aa, Vec2 b, double ab) {
    const Vec2 e{b.x - a.x, b.y - a.y};
    if (beams == 1) {
      hit(0, a, e);
      return;
    }
    double span = ab - aa;
    if (span > kPi) span -= 2.0 * kPi;
    if (span < -kPi) span += 2.0 * kPi;
    const double lo = span < 0.0 ? aa + span : aa;
    const double hi = lo + std::fabs(span);
    for (const double shift : {0.0, 2.0 * kPi, -2.0 * kPi}) {
      const double flo = std::floor((lo + shift + half) / step) - 1.0;
      const double fhi = std::ceil((hi + shift + half) / step) + 1.0;
      if (fhi < 0.0 || flo > static_cast<double>(beams - 1)) continue;
      const std::size_t i0 = flo <= 0.0 ? 0 : static_cast<std::size_t>(flo);
      const std::size_t i1 = std::min(beams - 1, static_cast<std::size_t>(fhi));
      for (std::size_t i = i0; i <= i1; ++i) hit(i, a, e);
    }
  };
  const Vec2 p{x, y};
  const double range2 = range * range;
  for (std::size_t l = 0; l < track.boundary_count(); ++l) {
    const auto loop = track.boundary(l);
    const std::size_t n = loop.size();
    for (std::size_t b = 0; b < n; b += kChunk) {
      const std::size_t e = std::min(n, b + kChunk);
      double x0 = loop[b].x, x1 = x0, y0 = loop[b].y, y1 = y0;
      for (std::size_t k = b; k <= e; ++k) {
        const Vec2 q = loop[k % n];
        x0 = std::fmin(x0, q.x);
        x1 = std::fmax(x1, q.x);
        y0 = std::fmin(y0, q.y);
        y1 = std::fmax(y1, q.y);
      }
      if (box_d2(x0, y0, x1, y1, p) > range2) continue;
      std::vector<Vec2> pts;
      std::vector<double> angles;
      for (std::size_t k = b; k <= e; ++k) {
        pts.push_back(to_scan(loop[k % n]));
        angles.push_back(std::atan2(pts.back().y, pts.back().x));
      }
      for (std::size_t k = 0; k < e - b; ++k) segment(pts[k], angles[k], pts[k + 1], angles[k + 1]);
    }
  }
  for (const Obstacle& o : obstacles) {
    const double bx0 = std::fmin(o.a.x, o.b.x), bx1 = std::fmax(o.a.x, o.b.x);
    const double by0 = std::fmin(o.a.y, o.b.y), by1 = std::fmax(o.a.y, o.b.y);
    if (box_d2(bx0, by0, bx1, by1, p) > range2) continue;
    const Vec2 a = to_scan(o.a), b = to_scan(o.b);
    segment(a, std::atan2(a.y, a.x), b, std::atan2(b.y, b.x));
  }
}

struct Pose {
  double x, y, yaw;
};

// A car's footprint (length 0.5 m, width 0.3 m) as its four sides.
void add_car(std::vector<Obstacle>& out, double x, double y, double yaw) {
  const double c = std::cos(yaw), s = std::sin(yaw);
  Vec2 q[4];
  const double corner[4][2] = {{0.25, 0.15}, {-0.25, 0.15}, {-0.25, -0.15}, {0.25, -0.15}};
  for (int k = 0; k < 4; ++k) {
    q[k] = Vec2{x + corner[k][0] * c - corner[k][1] * s, y + corner[k][0] * s + corner[k][1] * c};
  }
  for (int k = 0; k < 4; ++k) out.push_back(Obstacle{q[k], q[(k + 1) % 4]});
}

// Poses that make ranges exactly zero or put a beam exactly along an edge:
// on edge vertices, on the middle of edge segments, on the line of a straight
// edge looking along it, and facing an edge vertex down a beam.
std::vector<Pose> awkward_poses(const Track& t, const ScanPattern& pattern) {
  std::vector<Pose> out;
  const std::size_t n = t.size();
  for (std::size_t i = 0; i < n; i += 7) {
    const Vec2 l = t.left_edge(i), l1 = t.left_edge((i + 1) % n), r = t.right_edge(i);
    const double along = std::atan2(l1.y - l.y, l1.x - l.x);
    out.push_back({l.x, l.y, along});
    out.push_back({r.x, r.y, along + 2.0});
    const double middle_beam = pattern.angle(pattern.beams() / 2);
    out.push_back({(l.x + l1.x) / 2.0, (l.y + l1.y) / 2.0, along - middle_beam});
    // Beyond the segment's end on its line, a beam along the line.
    const Vec2 beyond{l1.x + 3.0 * (l1.x - l.x), l1.y + 3.0 * (l1.y - l.y)};
    out.push_back({beyond.x, beyond.y, along + kPi - pattern.angle(pattern.beams() / 3)});
    // Inside the track, the first beam pointed exactly at a right-edge vertex.
    const Vec2 c{(l.x + r.x) / 2.0, (l.y + r.y) / 2.0};
    const Vec2 target = t.right_edge((i + 3) % n);
    out.push_back({c.x, c.y, std::atan2(target.y - c.y, target.x - c.x) - pattern.angle(0)});
  }
  return out;
}

struct Scene {
  const char* name;
  Track track;
};

TEST(WorldScan, EqualsThePlainScanBitForBit) {
  const std::string dir = KORVO_TRACKS_DIR;
  std::vector<Scene> scenes;
  scenes.push_back({"oval", Track::load(dir + "/oval.csv")});
  scenes.push_back({"technical", Track::load(dir + "/technical.csv")});
  // Straights exactly along the axes: edges on exact lines through exact points.
  scenes.push_back({"axis oval", korvo::test::oval_track(4.0, 2.5, 0.25, 0.5, 1.0)});
  // Inner edges trimmed in the hairpins: walls with corners the edges never had.
  scenes.push_back({"hairpins", Track::load(dir + "/hairpins.csv")});
  // A map: walls on the grid's lines and diagonals, a cone, the grid turned.
  korvo::world::OccupancyGrid ring = korvo::test::ring_grid(120, 0.1, 6.0, 6.0, 2.0, 5.0);
  korvo::test::paint(ring, 6.0, 9.0, 0.3, 0);
  ring.origin_yaw = 0.3;
  scenes.push_back({"map", Track::from_map(ring, {}, korvo::world::MapStart{}, "ring", "ring")});
  const ScanPattern patterns[] = {
      ScanPattern(1080, 1.5 * kPi, 10.0),  // the race's sensor
      ScanPattern(1081, 2.0 * kPi, 30.0),  // all round, beams meeting behind
      ScanPattern(361, 2.0 * kPi, 3.0),    // short range: most chunks out of it
      ScanPattern(64, 0.4, 1e6),           // narrow, far-reaching
      ScanPattern(2, 2.0 * kPi, 8.0),      // two beams, both straight behind
      ScanPattern(1, 1.0, 12.0),           // one beam, every segment tested
      ScanPattern(5000, 1.5 * kPi, 10.0),  // beams closer than any segment
      ScanPattern(1000, 1e-6, 50.0),       // beams 1e-9 rad apart: finer than a rough angle
  };
  std::mt19937_64 rng(20261215);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::size_t cases = 0, zero_ranges = 0, max_ranges = 0, short_ranges = 0;
  for (const Scene& scene : scenes) {
    const Track& t = scene.track;
    double x0 = t.left_edge(0).x, x1 = x0, y0 = t.left_edge(0).y, y1 = y0;
    for (std::size_t i = 0; i < t.size(); ++i) {
      for (const Vec2 q : {t.left_edge(i), t.right_edge(i)}) {
        x0 = std::fmin(x0, q.x);
        x1 = std::fmax(x1, q.x);
        y0 = std::fmin(y0, q.y);
        y1 = std::fmax(y1, q.y);
      }
    }
    for (const ScanPattern& pattern : patterns) {
      std::vector<Pose> poses = awkward_poses(t, pattern);
      for (int k = 0; k < 60; ++k) {
        // On the track (within its widths), around it, and far off it.
        const double s = unit(rng) * t.length();
        const double yaw = (unit(rng) - 0.5) * 20.0;
        const double d = (unit(rng) - 0.5) * 2.0 * t.width_left_at(s);
        const Vec2 on = t.point_at(s, d);
        poses.push_back({on.x, on.y, yaw});
        const double px = x0 - 3.0 + unit(rng) * (x1 - x0 + 6.0);
        const double py = y0 - 3.0 + unit(rng) * (y1 - y0 + 6.0);
        poses.push_back({px, py, yaw + 1.0});
        if (k % 10 == 0) poses.push_back({x1 + 40.0 * unit(rng), y0 - 40.0 * unit(rng), yaw});
      }
      std::vector<double> fast(pattern.beams()), plain;
      for (std::size_t k = 0; k < poses.size(); ++k) {
        const Pose& q = poses[k];
        // Without obstacles, then with four cars within 3 m of the sensor,
        // on every third pose one on the sensor itself, and on every fifth a
        // side of zero length.
        for (int with : {0, 1}) {
          std::vector<Obstacle> obstacles;
          if (with == 1) {
            for (int c = 0; c < 4; ++c) {
              add_car(obstacles, q.x + (unit(rng) - 0.5) * 6.0, q.y + (unit(rng) - 0.5) * 6.0,
                      unit(rng) * 7.0);
            }
            if (k % 3 == 0) add_car(obstacles, q.x + 0.1, q.y - 0.05, q.yaw);
            if (k % 5 == 0) {
              obstacles.push_back(Obstacle{Vec2{q.x + 1.0, q.y}, Vec2{q.x + 1.0, q.y}});
            }
          }
          t.lidar(q.x, q.y, q.yaw, pattern, obstacles, fast);
          plain_scan(t, q.x, q.y, q.yaw, pattern, obstacles, plain);
          ++cases;
          ASSERT_EQ(std::memcmp(fast.data(), plain.data(), fast.size() * sizeof(double)), 0)
              << scene.name << ", " << pattern.beams() << " beams, pose " << k << " (" << q.x
              << ", " << q.y << ", " << q.yaw << "), obstacles " << with;
          for (const double r : plain) {
            zero_ranges += r == 0.0;
            max_ranges += r == pattern.max_range();
            short_ranges += r > 0.0 && r < pattern.max_range();
          }
        }
      }
    }
  }
  // The table must reach every kind of range, zero (sensor on an edge) included.
  EXPECT_GT(cases, 8000u);
  EXPECT_GT(zero_ranges, 0u);
  EXPECT_GT(max_ranges, 0u);
  EXPECT_GT(short_ranges, 0u);
}

// The scan takes its beam intervals from the rough angle wherever it lies
// clearly within its error bound of atan2's, so the bound must hold: all
// around the circle (every octant, w = small / big evenly over [0, 1]), at
// large and small scales, with the signed zeros atan2 tells apart, and NaN
// where the point is too near for the quotient.
TEST(WorldScan, RoughAngleStaysWithinItsBoundOfAtan2) {
  using korvo::world::detail::kRoughAngleError;
  using korvo::world::detail::rough_angle;
  constexpr int kSteps = 250000;
  double worst = 0.0;
  for (const double scale : {1e-140, 1e-3, 1.0, 1e6}) {
    for (int k = 0; k <= kSteps; k += scale == 1.0 ? 1 : 97) {
      const double w = static_cast<double>(k) / kSteps;
      for (const Vec2 q : {Vec2{1.0, w}, Vec2{w, 1.0}}) {
        for (const double sx : {1.0, -1.0}) {
          for (const double sy : {1.0, -1.0}) {
            const Vec2 p{sx * q.x * scale, sy * q.y * scale};
            const double exact = std::atan2(p.y, p.x), rough = rough_angle(p);
            worst = std::fmax(worst, std::fabs(rough - exact));
            ASSERT_LE(std::fabs(rough - exact), kRoughAngleError) << p.x << ", " << p.y;
            ASSERT_EQ(std::signbit(rough), std::signbit(exact)) << p.x << ", " << p.y;
          }
        }
      }
    }
  }
  EXPECT_GT(worst, 0.0);
  for (const Vec2 p : {Vec2{1.0, 0.0}, Vec2{1.0, -0.0}, Vec2{-1.0, 0.0}, Vec2{-1.0, -0.0},
                       Vec2{0.0, 2.0}, Vec2{-0.0, -2.0}, Vec2{1e-149, -0.0}}) {
    const double exact = std::atan2(p.y, p.x), rough = rough_angle(p);
    EXPECT_LE(std::fabs(rough - exact), kRoughAngleError) << p.x << ", " << p.y;
    EXPECT_EQ(std::signbit(rough), std::signbit(exact)) << p.x << ", " << p.y;
  }
  for (const Vec2 p : {Vec2{0.0, 0.0}, Vec2{-0.0, -0.0}, Vec2{1e-200, -1e-160}}) {
    EXPECT_TRUE(std::isnan(rough_angle(p))) << p.x << ", " << p.y;
  }
}

// Beams too close together for their angles to be told apart still each
// find the wall: every beam of a degenerate fan reads the same range (to a
// rounding: the beams differ in direction by 1e-13 rad at most).
TEST(WorldScan, ADegenerateFanReadsOneRange) {
  const Track t = Track::load(std::string(KORVO_TRACKS_DIR) + "/oval.csv");
  for (const double fov : {1e-22, 1e-13, 1e-300}) {
    const ScanPattern fan(5, fov, 10.0);
    std::vector<double> out(5);
    t.lidar(0.0, -3.0, 0.0, fan, {}, out);
    for (const double r : out) EXPECT_NEAR(r, out[0], 1e-9) << fov;
    EXPECT_LT(out[0], 10.0) << fov;
  }
}

// The shipped tracks' scans, pinned: every range of a fixed set of poses on,
// beside and off each track (with and without cars about), folded into one
// digest. Races on these tracks replay bit for bit only while it stays.
TEST(WorldScan, ShippedTrackScansArePinned) {
  const std::string dir = KORVO_TRACKS_DIR;
  struct Case {
    const char* file;
    const char* digest;
  };
  const Case cases[] = {{"/oval.csv", "f938f5d32aa69d39"}, {"/technical.csv", "85dbd10a88f9edfd"}};
  const ScanPattern patterns[] = {ScanPattern(1080, 1.5 * kPi, 10.0),
                                  ScanPattern(361, 2.0 * kPi, 30.0)};
  for (const Case& c : cases) {
    const Track t = Track::load(dir + c.file);
    korvo::sim::TrajectoryHash h;
    std::vector<double> out;
    for (int k = 0; k < 200; ++k) {
      const double s = t.length() * static_cast<double>(k) / 200.0;
      const double d = 1.3 * std::sin(0.7 * static_cast<double>(k));
      const Vec2 p = t.point_at(s, d);
      const double yaw = t.heading_at(s) + 0.4 * std::cos(1.3 * static_cast<double>(k));
      std::vector<Obstacle> cars;
      if (k % 3 == 0) add_car(cars, p.x + 1.5 * std::cos(yaw), p.y + 1.5 * std::sin(yaw), yaw);
      for (const ScanPattern& pattern : patterns) {
        out.resize(pattern.beams());
        t.lidar(p.x, p.y, yaw, pattern, cars, out);
        for (const double r : out) h.update(r);
      }
    }
    EXPECT_EQ(h.hex(), c.digest) << c.file;
  }
}

}  // namespace
