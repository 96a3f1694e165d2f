#pragma once

// Whether polylines cross themselves or each other: the check every track's
// centre line and walls pass before a race may use them.

#include <cstddef>
#include <optional>
#include <span>

#include "korvo/math.hpp"
#include "korvo/world/track.hpp"

namespace korvo::world::detail {

// A polyline for the search: its points, closed (the last joins the first)
// or open.
struct Polyline {
  std::span<const Vec2> points;
  bool closed = true;
};

// Two segments that share a point: each by its polyline's index and the
// index of the segment's first point in that polyline.
struct Crossing {
  std::size_t line_a = 0, seg_a = 0;
  std::size_t line_b = 0, seg_b = 0;
};

// A pair of segments that share a point (touching counts), other than two
// neighbours on one polyline meeting at their common point (unless one folds
// back along the other); none when the polylines are simple and disjoint.
// Repeated consecutive points count as one. A sweep over the points in order
// of x keeping the segments it crosses in order of y (Shamos and Hoey):
// O(n log n) for n segments, whatever their layout. The arithmetic is exact
// on the points rounded to multiples of 2^-39 m; coordinates must lie within
// 4e6 m of the origin. `interrupt` is called every 65536 points.
std::optional<Crossing> find_crossing(std::span<const Polyline> lines, const Interrupt& interrupt);

}  // namespace korvo::world::detail
