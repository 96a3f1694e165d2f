#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "korvo/world/track.hpp"
#include "test_util.hpp"
#include "world_fixtures.hpp"

namespace {

using korvo::Vec2;
using korvo::test::bits;
using korvo::test::circle_track;
using korvo::test::message_of;
using korvo::test::oval_track;
using korvo::world::Obstacle;
using korvo::world::ScanPattern;
using korvo::world::Track;
constexpr double kPi = std::numbers::pi;

// On the circle polygon, a point on the radial line through the middle of a
// segment projects onto that midpoint: s = (k + 1/2) chords, d = apothem - r.
TEST(WorldTrack, ProjectOntoCircleMidpoints) {
  const std::size_t n = 120;
  const double R = 10.0;
  const Track t = circle_track(n, R, 1.0, 1.0);
  const double chord = 2.0 * R * std::sin(kPi / static_cast<double>(n));
  const double apothem = R * std::cos(kPi / static_cast<double>(n));
  EXPECT_NEAR(t.length(), static_cast<double>(n) * chord, 1e-9);
  for (std::size_t k : {0u, 1u, 37u, 60u, 119u}) {
    const double a = 2.0 * kPi * (static_cast<double>(k) + 0.5) / static_cast<double>(n);
    for (double r : {apothem - 0.9, apothem - 0.2, apothem, apothem + 0.5, apothem + 3.0}) {
      const auto p = t.project(r * std::cos(a), r * std::sin(a));
      EXPECT_NEAR(p.s, (static_cast<double>(k) + 0.5) * chord, 1e-9) << k << " " << r;
      EXPECT_NEAR(p.d, apothem - r, 1e-9) << k << " " << r;  // inside is left
      EXPECT_EQ(p.segment, k);
    }
  }
}

TEST(WorldTrack, ProjectFarOutsideTheIndexedArea) {
  const Track t = circle_track(120, 10.0, 1.0, 1.0);
  const auto p = t.project(1000.0, 0.0);
  EXPECT_LT(std::fmin(p.s, t.length() - p.s), 1e-9);  // nearest is the first point
  EXPECT_NEAR(p.d, -990.0, 1e-9);
}

TEST(WorldTrack, ProjectOntoOvalStraights) {
  const Track t = oval_track(5.0, 3.0, 0.25, 0.6, 1.0);
  struct Case {
    double x, y, s, d;
  };
  const Case cases[] = {
      {-5.0, -3.0, 0.0, 0.0},
      {-4.9, -3.3, 0.1, -0.3},
      {0.0, -2.5, 5.0, 0.5},
      {4.875, -3.0, 9.875, 0.0},
  };
  for (const Case& c : cases) {
    const auto p = t.project(c.x, c.y);
    EXPECT_NEAR(p.s, c.s, 1e-12) << c.x << "," << c.y;
    EXPECT_NEAR(p.d, c.d, 1e-12) << c.x << "," << c.y;
  }
  // The upper straight heads -x, so its left is down: above it is right.
  const auto upper = t.project(0.0, 3.2);
  EXPECT_NEAR(upper.d, -0.2, 1e-12);
  const double bend = 64.0 * (2.0 * 3.0 * std::sin(kPi / 128.0));
  EXPECT_NEAR(upper.s, 10.0 + bend + 5.0, 1e-9);
}

TEST(WorldTrack, ContainsBetweenTheEdges) {
  const std::size_t n = 90;
  const double R = 8.0, w_right = 0.6, w_left = 1.0;
  const Track t = circle_track(n, R, w_right, w_left);
  const double c = std::cos(kPi / static_cast<double>(n));
  for (std::size_t k = 0; k < n; k += 7) {
    const double a = 2.0 * kPi * (static_cast<double>(k) + 0.5) / static_cast<double>(n);
    const auto at = [&](double r) { return t.contains(r * std::cos(a), r * std::sin(a)); };
    // At a segment's middle the edges lie at (R - w_left) cos and (R + w_right) cos.
    EXPECT_TRUE(at((R - w_left) * c + 1e-9));
    EXPECT_TRUE(at(R));
    EXPECT_TRUE(at((R + w_right) * c - 1e-9));
    EXPECT_FALSE(at((R - w_left) * c - 1e-6));
    EXPECT_FALSE(at((R + w_right) * c + 1e-6));
  }
  EXPECT_FALSE(t.contains(0.0, 0.0));
  EXPECT_FALSE(t.contains(100.0, 0.0));
  EXPECT_FALSE(t.contains(std::nan(""), 0.0));
}

// From the centre of the circle every beam meets the inner edge, whose
// vertices lie at R - w_left and whose segments come no closer than
// (R - w_left) cos(pi / n).
TEST(WorldTrack, LidarFromTheCircleCentre) {
  const std::size_t n = 180;
  const double R = 10.0, w = 1.5;
  const Track t = circle_track(n, R, 1.0, w);
  const ScanPattern pattern(1080, 2.0 * kPi, 30.0);
  std::vector<double> out(1080);
  t.lidar(0.0, 0.0, 0.3, pattern, {}, out);
  for (double r : out) {
    EXPECT_LE(r, R - w + 1e-12);
    EXPECT_GE(r, (R - w) * std::cos(kPi / static_cast<double>(n)) - 1e-12);
  }
  // Out of range everywhere: every beam returns max_range.
  const ScanPattern short_pattern(64, kPi, 5.0);
  std::vector<double> out2(64);
  t.lidar(0.0, 0.0, 0.0, short_pattern, {}, out2);
  for (double r : out2) EXPECT_EQ(r, 5.0);
}

// On a straight, the beams square to the direction of travel see the edges at
// their widths less the offset, beam 0 to the right and the last to the left.
TEST(WorldTrack, LidarAcrossAStraight) {
  const double w_right = 0.6, w_left = 1.0;
  const Track t = oval_track(5.0, 3.0, 0.25, w_right, w_left);
  const ScanPattern pattern(3, kPi, 20.0);  // right, ahead, left
  std::vector<double> out(3);
  for (double d : {0.0, 0.3, -0.4}) {
    t.lidar(-1.0, -3.0 + d, 0.0, pattern, {}, out);
    EXPECT_NEAR(out[0], w_right + d, 1e-12) << d;
    EXPECT_NEAR(out[2], w_left - d, 1e-12) << d;
    EXPECT_GT(out[1], 6.0);  // along the straight into the far bend
  }
  // An obstacle across the straight ahead is seen before the bend.
  const Obstacle wall[] = {Obstacle{Vec2{0.0, -4.0}, Vec2{0.0, -2.0}}};
  t.lidar(-1.0, -3.0, 0.0, pattern, wall, out);
  EXPECT_NEAR(out[1], 1.0, 1e-12);
}

// The angular filter only skips tests: every range equals that of testing
// every beam against every edge segment with the same arithmetic.
TEST(WorldTrack, LidarEqualsExhaustiveIntersection) {
  const Track t = oval_track(4.0, 2.5, 0.2, 0.8, 0.9);
  const std::size_t n = t.size();
  const double poses[][3] = {{-3.0, -2.5, 0.0}, {4.5, 0.0, 1.7},   {0.3, 2.7, -3.1},
                             {-5.9, 0.1, 2.9},  {2.0, -2.0, -0.7}, {-6.2, 0.0, kPi}};
  // Part of a turn, all of it (beams wrap round behind), and one beam.
  const ScanPattern patterns[] = {ScanPattern(271, 1.5 * kPi, 6.0),
                                  ScanPattern(360, 2.0 * kPi, 6.0), ScanPattern(1, 1.0, 6.0)};
  for (const ScanPattern& pattern : patterns) {
    const std::size_t beams = pattern.beams();
    std::vector<double> out(beams);
    for (const auto& q : poses) {
      t.lidar(q[0], q[1], q[2], pattern, {}, out);
      const double cy = std::cos(q[2]), sy = std::sin(q[2]);
      const auto to_scan = [&](Vec2 w) {
        const double dx = w.x - q[0], dy = w.y - q[1];
        return Vec2{dx * cy + dy * sy, dy * cy - dx * sy};
      };
      for (std::size_t i = 0; i < beams; ++i) {
        const double a = pattern.angle(i);
        const Vec2 dir{std::cos(a), std::sin(a)};
        double best = 6.0;
        for (std::size_t k = 0; k < n; ++k) {
          for (const bool left : {true, false}) {
            const Vec2 p0 = to_scan(left ? t.left_edge(k) : t.right_edge(k));
            const Vec2 p1 = to_scan(left ? t.left_edge((k + 1) % n) : t.right_edge((k + 1) % n));
            const Vec2 e{p1.x - p0.x, p1.y - p0.y};
            const double denom = dir.x * e.y - dir.y * e.x;
            if (denom == 0.0) continue;
            const double s = (p0.x * e.y - p0.y * e.x) / denom;
            const double u = (p0.x * dir.y - p0.y * dir.x) / denom;
            if (s >= 0.0 && u >= 0.0 && u <= 1.0 && s < best) best = s;
          }
        }
        ASSERT_EQ(bits(out[i]), bits(best))
            << beams << " beams, pose " << q[0] << "," << q[1] << " beam " << i;
      }
    }
  }
}

TEST(WorldTrack, LidarAndPatternArgumentErrors) {
  struct Case {
    std::size_t beams;
    double fov, range;
    const char* message;
  };
  const Case cases[] = {
      {0, 1.0, 1.0, "korvo_world: beams must be at least 1"},
      {10, 0.0, 1.0, "korvo_world: fov must be in (0, 2 pi] [rad]"},
      {10, 7.0, 1.0, "korvo_world: fov must be in (0, 2 pi] [rad]"},
      {10, std::nan(""), 1.0, "korvo_world: fov must be in (0, 2 pi] [rad]"},
      {10, 1.0, 0.0, "korvo_world: max_range must be positive and finite [m]"},
      {10, 1.0, INFINITY, "korvo_world: max_range must be positive and finite [m]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message_of<std::invalid_argument>([&] { ScanPattern(c.beams, c.fov, c.range); }),
              c.message);
  }
  const Track t = circle_track(40, 5.0, 1.0, 1.0);
  const ScanPattern p(4, 1.0, 1.0);
  std::vector<double> out(4), wrong(3);
  EXPECT_EQ(message_of<std::invalid_argument>([&] { t.lidar(NAN, 0.0, 0.0, p, {}, out); }),
            "korvo_world: x, y and yaw must be finite");
  EXPECT_EQ(message_of<std::invalid_argument>([&] { t.lidar(0.0, 0.0, 0.0, p, {}, wrong); }),
            "korvo_world: scan output holds 3 values, the pattern has 4 beams");
  EXPECT_EQ(message_of<std::invalid_argument>([&] { t.project(0.0, INFINITY); }),
            "korvo_world: x and y must be finite [m]");
}

TEST(WorldTrack, BadFilesNameTheFileAndLine) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"# only a comment\n",
       "korvo_world: t.csv:1: too few points: a closed centre line needs at "
       "least 3, got 0"},
      {"0,0,1,1\n5,0,1,1\n",
       "korvo_world: t.csv:2: too few points: a closed centre line needs at "
       "least 3, got 2"},
      {"# x_m,y_m,w_tr_right_m,w_tr_left_m\n0,0,1,1\n10,x,1,1\n",
       "korvo_world: t.csv:3: y_m is not a number: 'x'"},
      {"0,0,1,1\n10,0,1\n",
       "korvo_world: t.csv:2: expected 4 fields (x_m, y_m, w_tr_right_m, "
       "w_tr_left_m), got 3"},
      {"0,0,1,1,2\n",
       "korvo_world: t.csv:1: expected 4 fields (x_m, y_m, w_tr_right_m, "
       "w_tr_left_m), got more"},
      {"0,0,1,1\n\n10,0,1,0\n10,10,1,1\n",
       "korvo_world: t.csv:3: w_tr_left_m must be positive and at most 1e6 m, got 0.000000"},
      {"0,0,-1,1\n10,0,1,1\n10,10,1,1\n",
       "korvo_world: t.csv:1: w_tr_right_m must be positive and at most 1e6 m, got -1.000000"},
      {"0,0,1,1\nnan,0,1,1\n10,10,1,1\n",
       "korvo_world: t.csv:2: x_m and y_m must be finite and within 1e6 m of the origin"},
      {"0,0,1,1\n1e300,0,1,1\n10,10,1,1\n",
       "korvo_world: t.csv:2: x_m and y_m must be finite and within 1e6 m of the origin"},
      {"0,0,1,1\n10,0,1,inf\n10,10,1,1\n",
       "korvo_world: t.csv:2: w_tr_left_m must be positive and at most 1e6 m, got inf"},
      {"0,0,1,1\n10,0,1,1\n10,0,1,1\n10,10,1,1\n",
       "korvo_world: t.csv:3: repeats the previous point"},
      {"0,0,1,1\n10,0,1,1\n10,10,1,1\n0,0,1,1\n",
       "korvo_world: t.csv:1: repeats the first point (the last point joins the first by itself)"},
      // A figure of eight: the fourth segment crosses the second.
      {"0,0,0.1,0.1\n10,0,0.1,0.1\n0,10,0.1,0.1\n10,10,0.1,0.1\n",
       "korvo_world: t.csv:4: the centre line crosses itself (segment from line 2 meets the one "
       "from line 4)"},
      // A 1 m square with 2 m to the left: the inner edge folds back all round.
      {"0,0,0.2,2\n1,0,0.2,2\n1,1,0.2,2\n0,1,0.2,2\n",
       "korvo_world: t.csv:1: the left edge folds back all the way round: w_tr_left_m is larger "
       "than the radius of every bend"},
      // The upper leg dips to 1.9 m above the lower one, 2 m wide each: the
      // left edges overlap although the centre lines stay apart.
      {"0,0,1,1\n10,0,1,1\n20,0,1,1\n20,6,1,1\n15,6,1,1\n10,1.9,1,1\n5,6,1,1\n0,6,1,1\n",
       "korvo_world: t.csv:6: the track's edges overlap (near the segments from lines 1 and 6)"},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.text);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { Track::parse(in, "t.csv", "t"); }), c.message)
        << c.text;
  }
  EXPECT_EQ(message_of<std::invalid_argument>([] { Track::load("/nonexistent/x.csv"); }),
            "korvo_world: cannot open track file '/nonexistent/x.csv'");
}

TEST(WorldTrack, ParsesCommentsBlanksAndSpacesAndNamesAfterTheFile) {
  std::istringstream in("# header\n 0, 0 ,1,1\r\n\n10,0,1,1\n  # note\n10,10,1.5,1\n");
  const Track t = Track::parse(in, "dir/t.csv", "t");
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t.points()[2].w_right, 1.5);
  EXPECT_NEAR(t.length(), 20.0 + std::hypot(10.0, 10.0), 1e-12);
  EXPECT_EQ(t.digest().size(), 16u);
}

// Every segment of the shipped circuit divided in ten and the whole scaled
// by ten: segments on one slanted line are collinear within rounding, which
// is no crossing.
TEST(WorldTrack, FinelyDividedSlantedSegmentsAreNoCrossing) {
  const Track base = Track::load(std::string(KORVO_TRACKS_DIR) + "/technical.csv");
  std::vector<korvo::world::TrackPoint> pts;
  const std::size_t n = base.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto& a = base.points()[i];
    const auto& b = base.points()[(i + 1) % n];
    for (int j = 0; j < 10; ++j) {
      const double f = j / 10.0;
      pts.push_back(
          {10.0 * (a.x + f * (b.x - a.x)), 10.0 * (a.y + f * (b.y - a.y)), a.w_right, a.w_left});
    }
  }
  const Track t(std::move(pts), "scaled");
  EXPECT_NEAR(t.length(), 10.0 * base.length(), 1e-6);
}

TEST(WorldTrack, PointAtInvertsProject) {
  const Track t = oval_track(5.0, 3.0, 0.25, 0.6, 1.0);
  // Any offset on a straight; only outwards in a bend, where a point offset
  // inwards from near a polygon corner is nearer the neighbouring segment.
  struct Case {
    double s, d;
  };
  const double upper = t.length() / 2.0 + 4.3;
  const Case cases[] = {{0.0, 0.0},   {1.3, -0.5},    {1.3, 0.7},
                        {5.0, 0.9},   {upper, -0.55}, {upper, 0.6},
                        {15.0, -0.5}, {29.9, -0.3},   {t.length() - 0.01, 0.0}};
  for (const Case& c : cases) {
    const Vec2 p = t.point_at(c.s, c.d);
    const auto q = t.project(p.x, p.y);
    EXPECT_NEAR(q.s, c.s, 1e-9) << c.s << " " << c.d;
    EXPECT_NEAR(q.d, c.d, 1e-9) << c.s << " " << c.d;
  }
  const Vec2 wrapped = t.point_at(-1.0, 0.0), direct = t.point_at(t.length() - 1.0, 0.0);
  EXPECT_NEAR(wrapped.x, direct.x, 1e-9);
  EXPECT_NEAR(wrapped.y, direct.y, 1e-9);
}

}  // namespace

namespace {

using korvo::world::MapStart;
using korvo::world::OccupancyGrid;
using korvo::world::TrackPoint;

// Two legs 0.3 m a point meeting at the apex (0, 0), the first along +x, the
// second turned left by `turn` [rad], closed far off by a wide loop; 2.2 m
// wide. The legs' inner (left) edges cross where their offset lines meet,
// w tan(turn / 2) before the apex along each leg.
Track v_corner(double turn, double w = 1.1) {
  std::vector<TrackPoint> pts;
  for (int k = 40; k > 0; --k) pts.push_back({-0.3 * k, 0.0, w, w});
  const Vec2 d{std::cos(turn), std::sin(turn)};
  for (int k = 0; k < 40; ++k) pts.push_back({0.3 * k * d.x, 0.3 * k * d.y, w, w});
  // Back round to the start, well clear of the legs: out along the second
  // leg's line, across and down behind the first leg's start.
  const Vec2 end{12.0 * d.x, 12.0 * d.y};
  for (const Vec2 p :
       {Vec2{end.x - 4.0, end.y + 6.0}, Vec2{-30.0, 10.0}, Vec2{-30.0, -8.0}, Vec2{-16.0, -8.0}}) {
    pts.push_back({p.x, p.y, w, w});
  }
  return Track(std::move(pts), "v");
}

TEST(WorldTrack, TrimsTheInnerEdgeAtTheCornerWhereItCrossesItself) {
  for (const double degrees : {120.0, 150.0}) {
    const double turn = degrees * kPi / 180.0, w = 1.1;
    const Track t = v_corner(turn, w);
    const Vec2 corner{-w * std::tan(turn / 2.0), w};
    // The corner is a point of the left wall.
    double nearest = INFINITY;
    for (const Vec2 p : t.boundary(0))
      nearest = std::fmin(nearest, std::hypot(p.x - corner.x, p.y - corner.y));
    EXPECT_LT(nearest, 1e-9) << degrees;
    ASSERT_FALSE(t.notes().empty());
    EXPECT_NE(t.notes()[0].find("the left edge at"), std::string::npos) << t.notes()[0];
    // The surface reaches the corner from both legs and stops there.
    const double len = std::hypot(corner.x, corner.y);
    const Vec2 u{corner.x / len, corner.y / len};  // from the apex through the corner
    EXPECT_TRUE(t.contains(corner.x - 0.01 * u.x, corner.y - 0.01 * u.y)) << degrees;
    EXPECT_FALSE(t.contains(corner.x + 0.01 * u.x, corner.y + 0.01 * u.y)) << degrees;
    // A car on the first leg sees the corner: a beam aimed a hair above it
    // meets the edge just short of it.
    const Vec2 car{corner.x - 4.0, 0.0};
    const ScanPattern one(1, 1.0, 30.0);
    std::vector<double> range(1);
    t.lidar(car.x, car.y, std::atan2(corner.y - car.y, corner.x - car.x) + 1e-6, one, {}, range);
    EXPECT_NEAR(range[0], std::hypot(corner.x - car.x, corner.y - car.y), 1e-4) << degrees;
  }
  // Legs 15 degrees apart overlap for 8 m of each before the apex: more
  // than four track widths of centre line is two parts of the track.
  EXPECT_EQ(
      message_of<std::invalid_argument>([] { v_corner(165.0 * kPi / 180.0); }),
      "korvo_world: points:68: the track's edges overlap (near the segments from lines 13 and 68)");
}

// contains() counts walls along a path within one cell from a point whose
// side it knows; the plain count over every wall from infinity must agree.
TEST(WorldTrack, ContainsAgreesWithCountingEveryWall) {
  const std::string dir = KORVO_TRACKS_DIR;
  OccupancyGrid ring = korvo::test::ring_grid(160, 0.1, 8.0, 8.0, 3.0, 6.0);
  korvo::test::paint(ring, 8.0, 12.4, 0.2, 0);  // a cone near the inner wall
  ring.origin_x = -3.0;
  ring.origin_y = 2.0;
  ring.origin_yaw = 0.7;
  std::vector<Track> tracks;
  tracks.push_back(Track::load(dir + "/technical.csv"));
  tracks.push_back(Track::load(dir + "/hairpins.csv"));
  tracks.push_back(v_corner(2.6));
  tracks.push_back(Track::from_map(ring, {}, MapStart{}, "ring", "ring"));
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (const Track& t : tracks) {
    double x0 = INFINITY, x1 = -INFINITY, y0 = INFINITY, y1 = -INFINITY;
    for (std::size_t k = 0; k < t.boundary_count(); ++k) {
      for (const Vec2 p : t.boundary(k)) {
        x0 = std::fmin(x0, p.x);
        x1 = std::fmax(x1, p.x);
        y0 = std::fmin(y0, p.y);
        y1 = std::fmax(y1, p.y);
      }
    }
    std::size_t on = 0;
    for (int k = 0; k < 20000; ++k) {
      const double x = x0 - 1.0 + unit(rng) * (x1 - x0 + 2.0);
      const double y = y0 - 1.0 + unit(rng) * (y1 - y0 + 2.0);
      const bool expected = korvo::test::inside_walls(t, x, y);
      ASSERT_EQ(t.contains(x, y), expected) << t.name() << " at " << x << ", " << y;
      on += expected;
    }
    EXPECT_GT(on, 200u) << t.name();
  }
}

TEST(WorldTrack, ReadsTheFilesThatTurnUp) {
  struct Case {
    const char* name;
    std::string text;
    double x1, w_left2;  // row 1's x_m and row 2's w_tr_left_m
  };
  const std::string rows = "0,0,1,1\n+10,0,1,1\n10,10,1,1.5\n";
  const Case cases[] = {
      {"plain", rows, 10.0, 1.5},
      {"header", "x_m,y_m,w_tr_right_m,w_tr_left_m\n" + rows, 10.0, 1.5},
      {"header with spaces", "x_m, y_m, w_tr_right_m, w_tr_left_m\n" + rows, 10.0, 1.5},
      {"byte-order mark", "\xef\xbb\xbfx_m,y_m,w_tr_right_m,w_tr_left_m\n" + rows, 10.0, 1.5},
      {"semicolons, decimal commas",
       "x_m;y_m;w_tr_right_m;w_tr_left_m\n0;0;1;1\n10,5;0;1;1\n10;10;1;1,25\n", 10.5, 1.25},
      {"CR line ends", "# c\r0,0,1,1\r10,0,1,1\r10,10,1,1.5\r", 10.0, 1.5},
      {"CRLF line ends", "0,0,1,1\r\n10,0,1,1\r\n10,10,1,1.5\r\n", 10.0, 1.5},
      {"no last line end", "0,0,1,1\n10,0,1,1\n10,10,1,1.5", 10.0, 1.5},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.text);
    const Track t = Track::parse(in, "t.csv", "t");
    ASSERT_EQ(t.size(), 3u) << c.name;
    EXPECT_EQ(t.points()[1].x, c.x1) << c.name;
    EXPECT_EQ(t.points()[2].w_left, c.w_left2) << c.name;
  }
}

TEST(WorldTrack, NamesTheEncodingProblemAndTheLine) {
  struct Case {
    std::string text;
    const char* message;
  };
  const std::string rows = "0,0,1,1\n10,0,1,1\n10,10,1,1\n";
  const Case cases[] = {
      {std::string("\xff\xfe", 2) + "0\0,\0",
       "korvo_world: t.csv:1: the file is UTF-16 (it starts "
       "with a UTF-16 byte-order mark): save it as UTF-8"},
      {std::string("0\0,\0"
                   "0\0",
                   6),
       "korvo_world: t.csv:1: the line holds NUL bytes (is the file "
       "UTF-16? save it as UTF-8)"},
      {rows + std::string("1,2\0,3,4\n", 9), "korvo_world: t.csv:4: the line holds a NUL byte"},
      {"# h\xe9llo, a comment\n0,0,1,1\n5,0,1,1\n1\xb0,2,1,1\n",
       "korvo_world: t.csv:4: not UTF-8 (byte 0xb0 at column 2; is the file Latin-1? save it as "
       "UTF-8)"},
      {"0,0,1,1\n5,0,1,1\n\xc2\xb0,2,1,1\n",
       "korvo_world: t.csv:3: x_m is not a number: '\xc2\xb0'"},
      {"0,0,1,1\n++5,0,1,1\n", "korvo_world: t.csv:2: x_m is not a number: '++5'"},
      {"0,0,1,1\n5,0,1,1\n1e999,2,1,1\n",
       "korvo_world: t.csv:3: x_m and y_m must be finite and within 1e6 m of the origin"},
      {"0;0;1;1\n5;0;1\n",
       "korvo_world: t.csv:2: expected 4 fields (x_m, y_m, w_tr_right_m, "
       "w_tr_left_m), got 3 (separated by semicolons)"},
      {"0,0,1,1\n" + std::string(5000, ' ') + "1,1,1,1\n",
       "korvo_world: t.csv:2: the line is longer than 4096 bytes"},
      {"0,0,1,1\n5,0,1,1\nx\x01y,0,1,1\n", "korvo_world: t.csv:3: x_m is not a number: 'x\\x01y'"},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.text);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { Track::parse(in, "t.csv", "t"); }), c.message)
        << c.text;
  }
}

TEST(WorldTrack, SmoothingMovesPointsByLessThanItsReach) {
  // A circle of radius 10 m with 5 cm of noise, smoothed over 1 m.
  const double R = 10.0, h = 1.0;
  std::vector<TrackPoint> pts;
  std::mt19937_64 rng(11);
  std::normal_distribution<double> noise(0.0, 0.05);
  for (int k = 0; k < 400; ++k) {
    const double a = 2.0 * kPi * k / 400.0, r = R + noise(rng);
    pts.push_back({r * std::cos(a), r * std::sin(a), 1.0, 1.0});
  }
  const std::vector<TrackPoint> out = Track::smoothed(pts, h);
  double mean = 0.0;
  for (std::size_t k = 0; k < pts.size(); ++k) {
    EXPECT_LE(std::hypot(out[k].x - pts[k].x, out[k].y - pts[k].y), h);
    mean += std::hypot(out[k].x, out[k].y) / 400.0;
  }
  // The noise mostly gone: the radii spread about their mean.
  double spread_before = 0.0, spread_after = 0.0;
  for (std::size_t k = 0; k < pts.size(); ++k) {
    const double r0 = std::hypot(pts[k].x, pts[k].y) - R,
                 r1 = std::hypot(out[k].x, out[k].y) - mean;
    spread_before += r0 * r0;
    spread_after += r1 * r1;
  }
  EXPECT_LT(spread_after, 0.2 * spread_before);
  // Inwards by about h^2 / (12 R).
  EXPECT_NEAR(R - mean, h * h / (12.0 * R), 0.003);
  EXPECT_EQ(Track::smoothed(pts, 0.0)[5].x, pts[5].x);
  for (const double bad : {-1.0, 20.0, std::nan("")}) {
    EXPECT_EQ(message_of<std::invalid_argument>([&] { Track::smoothed(pts, bad); }),
              "korvo_world: smooth must be at least 0 and below a quarter of the centre line's "
              "length [m]");
  }
}

// Building a long track calls the interrupt every so often, and a throw
// from it ends the construction.
TEST(WorldTrack, ConstructionCanBeInterrupted) {
  std::vector<TrackPoint> pts;
  for (int k = 0; k < 200000; ++k) {
    const double a = 2.0 * kPi * k / 200000.0;
    pts.push_back({300.0 * std::cos(a), 300.0 * std::sin(a), 1.1, 1.1});
  }
  int calls = 0;
  const korvo::world::Interrupt count = [&] { ++calls; };
  Track(pts, "circle", {}, {}, count);
  EXPECT_GT(calls, 5);
  int left = 3;
  const korvo::world::Interrupt stop = [&] {
    if (--left == 0) throw std::runtime_error("stop");
  };
  EXPECT_EQ(message_of<std::runtime_error>([&] { Track(pts, "circle", {}, {}, stop); }), "stop");
}

TEST(WorldTrack, BadMapsSayWhatIsWrong) {
  const OccupancyGrid ring = korvo::test::ring_grid(100, 0.1, 5.0, 5.0, 2.0, 4.0);
  struct Case {
    const char* name;
    OccupancyGrid grid;
    korvo::world::Track::Rows centre;
    const char* message;
  };
  OccupancyGrid tiny = ring;
  tiny.width = 1;
  tiny.height = 1;
  tiny.free = {1};
  OccupancyGrid short_of_cells = ring;
  short_of_cells.free.pop_back();
  OccupancyGrid no_resolution = ring;
  no_resolution.resolution = 0.0;
  OccupancyGrid walls_only = ring;
  std::fill(walls_only.free.begin(), walls_only.free.end(), 0);
  OccupancyGrid blob = ring;
  std::fill(blob.free.begin(), blob.free.end(), 0);
  korvo::test::paint(blob, 5.0, 5.0, 3.0, 1);
  OccupancyGrid far = ring;
  far.origin_x = 2e6;
  // A centre line across the infield.
  korvo::world::Track::Rows across;
  across.source = "c.csv";
  across.points = {{1.0, 5.0, 0.5, 0.5}, {9.0, 5.0, 0.5, 0.5}, {5.0, 9.5, 0.5, 0.5}};
  korvo::world::Track::Rows in_wall;
  in_wall.source = "c.csv";
  in_wall.points = {{4.0, 4.0, 0.5, 0.5}, {6.0, 4.0, 0.5, 0.5}, {5.0, 6.0, 0.5, 0.5}};
  const Case cases[] = {
      {"tiny", tiny, {}, "korvo_world: m.yaml: a map needs at least 2 x 2 cells"},
      {"short",
       short_of_cells,
       {},
       "korvo_world: m.yaml: the grid holds 9999 cells, expected 100 x 100"},
      {"resolution",
       no_resolution,
       {},
       "korvo_world: m.yaml: the resolution must be positive and finite [m]"},
      {"far", far, {}, "korvo_world: m.yaml: the map must lie within 1e6 m of the world origin"},
      {"walls", walls_only, {}, "korvo_world: m.yaml: the map has no free cell"},
      {"blob",
       blob,
       {},
       "korvo_world: m.yaml: the map holds no loop: no wall lies inside the free space round the "
       "start "
       "point, so there is nothing to drive round (give a centre line with the map)"},
      {"across", ring, across,
       "korvo_world: c.csv:1: the centre line runs into a wall of the map (the segment from this "
       "line)"},
      {"in a wall", ring, in_wall,
       "korvo_world: c.csv:1: the centre line lies in a wall of the map"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message_of<std::invalid_argument>(
                  [&] { Track::from_map(c.grid, c.centre, MapStart{}, "m", "m.yaml"); }),
              c.message)
        << c.name;
  }
}

// With a cone in the corridor beside the infield, the centre line goes
// round the cone on its wide side, as the infield and the cone are driven
// round as one; a start heading picks the direction.
TEST(WorldTrack, MapCentreLineGoesRoundConesOnTheWideSide) {
  OccupancyGrid ring = korvo::test::ring_grid(200, 0.1, 10.0, 10.0, 3.0, 7.0);
  korvo::test::paint(ring, 10.0, 13.6, 0.25, 0);  // 0.35 m off the inner wall, 3.1 m off the outer
  const Track ccw = Track::from_map(ring, {}, MapStart{10.0, 5.0, {}}, "ring", "ring");
  const auto cone = ccw.project(10.0, 13.6);
  EXPECT_GT(cone.d, 0.3);                      // left of the line, on the infield's side
  EXPECT_NEAR(ccw.heading_at(0.0), 0.0, 0.1);  // counter-clockwise: +x at the bottom
  EXPECT_NEAR(ccw.points()[0].y, 5.0, 0.05);
  const Track cw = Track::from_map(ring, {}, MapStart{10.0, 5.0, kPi}, "ring", "ring");
  EXPECT_NEAR(std::fabs(cw.heading_at(0.0)), kPi, 0.1);
  EXPECT_LT(cw.project(10.0, 13.6).d, -0.3);
}

}  // namespace
