// The sweep that finds where polylines cross, against small drawings whose
// answer is plain: touching counts, neighbours meeting at their common point
// do not, nothing is missed where segments stand upright or lie on one line.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <optional>
#include <vector>

#include "crossings.hpp"

namespace {

using korvo::Vec2;
using korvo::world::detail::Crossing;
using korvo::world::detail::find_crossing;
using korvo::world::detail::Polyline;

struct Shape {
  std::vector<Vec2> points;
  bool closed = true;
};

std::optional<Crossing> crossing_of(const std::vector<Shape>& shapes) {
  std::vector<Polyline> lines;
  for (const Shape& s : shapes) lines.push_back(Polyline{s.points, s.closed});
  return find_crossing(lines, {});
}

TEST(WorldCrossings, FindsWhatTouchesAndOnlyThat) {
  const Shape square{{{0, 0}, {1, 0}, {1, 1}, {0, 1}}};
  const Shape inner{{{0.25, 0.25}, {0.75, 0.25}, {0.75, 0.75}, {0.25, 0.75}}};
  struct Case {
    const char* name;
    std::vector<Shape> shapes;
    bool crosses;
  };
  const Case cases[] = {
      {"square", {square}, false},
      {"nested squares", {square, inner}, false},
      {"figure of eight", {Shape{{{0, 0}, {1, 1}, {1, 0}, {0, 1}}}}, true},
      // A second square sharing only a corner with the first.
      {"corners touch", {square, Shape{{{1, 1}, {2, 1}, {2, 2}, {1, 2}}}}, true},
      // A vertex of one square on an upright side of the other.
      {"vertex on a side", {square, Shape{{{1, 0.5}, {2, 0}, {2, 1}}}}, true},
      {"sides on one line", {square, Shape{{{1, 0.2}, {2, 0.2}, {2, 0.8}, {1, 0.8}}}}, true},
      {"side by side, apart",
       {square, Shape{{{1.0000001, 0}, {2, 0}, {2, 1}, {1.0000001, 1}}}},
       false},
      // A line that doubles back along itself: its neighbours overlap.
      {"folds back", {Shape{{{0, 0}, {2, 0}, {1, 0}, {1, 1}}, false}}, true},
      {"repeated points", {Shape{{{0, 0}, {1, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}}}}, false},
      {"two points, closed", {Shape{{{0, 0}, {1, 1}}}}, true},
      {"open path past its start", {Shape{{{0, 0}, {1, 0}, {1, 1}, {0.5, -1}}, false}}, true},
      {"upright segments", {Shape{{{0, 0}, {0, 2}}, false}, Shape{{{0, 1}, {0, 3}}, false}}, true},
      {"upright, one above the other",
       {Shape{{{0, 0}, {0, 1}}, false}, Shape{{{0, 1.5}, {0, 3}}, false}},
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(crossing_of(c.shapes).has_value(), c.crosses) << c.name;
  }
}

TEST(WorldCrossings, NamesTheSegmentsThatMeet) {
  // A zigzag whose segment 3 (from point 3) comes back across segment 0.
  const Shape zigzag{{{0, 0}, {4, 0}, {4, 2}, {2, 2}, {2, -1}}, false};
  const std::optional<Crossing> c = crossing_of({zigzag});
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->line_a, 0u);
  EXPECT_EQ(c->line_b, 0u);
  EXPECT_EQ(std::min(c->seg_a, c->seg_b), 0u);
  EXPECT_EQ(std::max(c->seg_a, c->seg_b), 3u);
}

// Many regular polygons inside each other, every one just clear of the
// next, and then one of them nudged onto its neighbour: the sweep keeps
// dozens of segments in order at once.
TEST(WorldCrossings, ConcentricRingsAreClearUntilOneTouches) {
  constexpr int kRings = 40, kSides = 97;
  std::vector<std::vector<Vec2>> rings(kRings);
  for (int k = 0; k < kRings; ++k) {
    const double r = 1.0 + 0.01 * k;
    for (int i = 0; i < kSides; ++i) {
      const double a = 2.0 * std::numbers::pi * (i + 0.5 * k) / kSides;
      rings[k].push_back(Vec2{r * std::cos(a), r * std::sin(a)});
    }
  }
  const auto lines = [&] {
    std::vector<Polyline> out;
    for (const auto& ring : rings) out.push_back(Polyline{ring, true});
    return out;
  };
  EXPECT_FALSE(find_crossing(lines(), {}).has_value());
  rings[17][40] = rings[18][40];
  const std::optional<Crossing> c = find_crossing(lines(), {});
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(std::min(c->line_a, c->line_b), 17u);
  EXPECT_EQ(std::max(c->line_a, c->line_b), 18u);
}

TEST(WorldCrossings, RefusesPointsBeyondItsRange) {
  const Shape far{{{0, 0}, {5e6, 0}, {0, 1}}};
  EXPECT_THROW(crossing_of({far}), std::invalid_argument);
}

}  // namespace
