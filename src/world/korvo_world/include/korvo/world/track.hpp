#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <span>
#include <string>
#include <vector>

#include "korvo/math.hpp"

namespace korvo::world {

// One centre-line point as a track file gives it: position [m] and the
// distance to each edge, measured perpendicular to the direction of travel [m].
struct TrackPoint {
  double x = 0.0;
  double y = 0.0;
  double w_right = 1.0;
  double w_left = 1.0;
};

// Where a point lies relative to the centre line.
struct TrackPosition {
  double s = 0.0;          // arc length of the nearest centre-line point from the first row, [0, length) [m]
  double d = 0.0;          // signed lateral offset, positive left of the direction of travel [m]
  std::size_t segment = 0; // index of the centre-line segment holding that nearest point
};

// A beam fan: beam i at angle yaw - fov/2 + i * fov/(beams - 1) (one beam looks
// along yaw). The beam directions relative to yaw are computed once here, so a
// sensor that scans every step pays no trigonometry per beam.
class ScanPattern {
 public:
  // beams >= 1, fov in (0, 2 pi] [rad], max_range > 0 [m]; throws std::invalid_argument.
  ScanPattern(std::size_t beams, double fov, double max_range);

  std::size_t beams() const { return cos_.size(); }
  double fov() const { return fov_; }
  double max_range() const { return max_range_; }
  double angle(std::size_t i) const;  // beam i relative to yaw [rad]

 private:
  friend class Track;
  double fov_;
  double max_range_;
  double step_;  // angle between neighbouring beams [rad]; 0 with one beam
  std::vector<double> cos_, sin_;
};

// A line segment seen by a scan besides the track edges (another car's side).
struct Obstacle {
  Vec2 a, b;
};

// A closed centre line with a width to each side. The edges are the polylines
// through the points offset from each centre point along the bisector normal
// by its widths; the track surface is the union of the quadrilaterals between
// consecutive edge points. Immutable after construction; every query is const
// and safe from several threads at once.
class Track {
 public:
  // Rows in travel order; the last joins the first. `source` names the rows in
  // error messages ("file.csv" for a file, empty for points given directly).
  // `lines` gives each row's line number for the messages (row number + 1 when empty).
  // Throws std::invalid_argument "korvo_world: <source>:<line>: <reason>".
  Track(std::vector<TrackPoint> points, std::string name, std::string source = {},
        std::vector<std::size_t> lines = {});

  // CSV with the columns x_m, y_m, w_tr_right_m, w_tr_left_m; '#' starts a
  // comment line; blank lines are skipped.
  // The track is named `name`, or after the file (its name without directory or extension).
  static Track load(const std::string& path, std::string name = {});
  static Track parse(std::istream& in, const std::string& source, std::string name);

  const std::string& name() const { return name_; }
  double length() const { return length_; }
  const std::vector<TrackPoint>& points() const { return points_; }
  // Digest of the geometry (16 hex digits): every point's four numbers in order.
  std::string digest() const;

  // Nearest centre-line point. Cost independent of the track's length for
  // points within the indexed area (the track and a margin around it).
  TrackPosition project(double x, double y) const;
  bool contains(double x, double y) const;
  // World point at arc length s (wrapped into [0, length)) and lateral offset d,
  // and the centre line's heading there [rad].
  Vec2 point_at(double s, double d) const;
  double heading_at(double s) const;
  // Width to the left and right at arc length s, linear along a segment [m].
  double width_left_at(double s) const;
  double width_right_at(double s) const;

  // Ranges [m] from (x, y) along each beam of the pattern turned by yaw, to
  // the first track edge or obstacle, or max_range. `out` holds beams() values.
  void lidar(double x, double y, double yaw, const ScanPattern& pattern,
             std::span<const Obstacle> obstacles, std::span<double> out) const;

  // Whether the segment a-b crosses a track edge.
  bool crosses_edge(Vec2 a, Vec2 b) const;

  std::size_t size() const { return points_.size(); }
  Vec2 left_edge(std::size_t i) const { return left_[i]; }
  Vec2 right_edge(std::size_t i) const { return right_[i]; }

 private:
  void build_index();
  std::size_t segment_at(double s) const;
  // Cells overlapping the box, clamped to the grid; false when it misses the grid.
  bool cell_range(double x0, double y0, double x1, double y1, std::size_t& i0, std::size_t& j0,
                  std::size_t& i1, std::size_t& j1) const;

  std::string name_;
  std::vector<TrackPoint> points_;
  std::vector<Vec2> centre_, left_, right_;
  std::vector<double> s_;     // arc length at each point; s_[n] == length_
  std::vector<Vec2> dir_;     // unit direction of segment i (point i to i + 1)
  std::vector<double> seg_len_;
  double length_ = 0.0;

  // Uniform grid over the track's bounding box plus a margin: each cell lists
  // the segments whose quadrilateral's bounding box overlaps it, and
  // separately those whose centre segment's and edge segments' boxes do.
  double gx0_ = 0.0, gy0_ = 0.0, cell_ = 1.0;
  std::size_t nx_ = 0, ny_ = 0;
  std::vector<std::uint32_t> cell_start_, cell_items_;
  std::vector<std::uint32_t> centre_start_, centre_items_;
  std::vector<std::uint32_t> edge_start_, edge_items_;

  // Edge segments in chunks of consecutive segments with their bounding
  // boxes: a scan rejects whole chunks out of range before any intersection.
  // The circle about the box (centre, radius [m]) bounds the beams a chunk
  // can reach.
  struct Chunk {
    double x0, y0, x1, y1;
    double cx, cy, radius;
    std::uint32_t begin, end;  // segment indices [begin, end)
  };
  std::vector<Chunk> chunks_;
  double band_ = 1.0;  // width of the first distance band a scan works through [m]

  struct Scan;
  void scan_nearest_first(Scan& s, std::span<const Obstacle> obstacles) const;
  void scan_in_track_order(Scan& s, std::span<const Obstacle> obstacles) const;
};

}  // namespace korvo::world
