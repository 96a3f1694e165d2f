#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "korvo/math.hpp"

namespace korvo::world {

// Called now and then during long work (building a track, stepping a race);
// it may throw to stop the work, which then leaves nothing half-built.
using Interrupt = std::function<void()>;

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
  double s =
      0.0;  // arc length of the nearest centre-line point from the first row, [0, length) [m]
  double d = 0.0;           // signed lateral offset, positive left of the direction of travel [m]
  std::size_t segment = 0;  // index of the centre-line segment holding that nearest point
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

// A line segment seen by a scan besides the track's walls (another car's side).
struct Obstacle {
  Vec2 a, b;
};

// An occupancy grid reduced to what a race needs: where a car may drive.
// Cell (col, row) covers [col, col + 1) x [height - 1 - row, height - row)
// times `resolution` in the map frame, whose origin is the grid's lower-left
// corner; the map frame is turned by origin_yaw and placed at (origin_x,
// origin_y) in the world. Rows run from the top of the map down, as an image
// stores them.
struct OccupancyGrid {
  std::size_t width = 0, height = 0;      // cells
  double resolution = 0.05;               // edge of a cell [m]
  double origin_x = 0.0, origin_y = 0.0;  // world position of the lower-left corner [m]
  double origin_yaw = 0.0;                // turn of the map frame, counter-clockwise [rad]
  std::vector<std::uint8_t> free;         // width * height, row by row: 1 free, 0 wall
};

// Where the start line of a centre line taken from a map goes, and which way
// the cars run round.
struct MapStart {
  double x = 0.0, y = 0.0;    // the centre-line point nearest here starts the lap [m]
  std::optional<double> yaw;  // travel in the direction nearer this heading [rad];
                              // none: counter-clockwise round the infield
};

// A closed centre line with a world around it: the walls a car must not
// touch. From a centre-line file the walls are the two edges, the points
// offset from each centre point along the bisector normal by its widths,
// with each loop an edge makes where a bend is tighter than its width cut
// off at the corner where the edge crosses itself; from an occupancy map
// they are the contours of the walls. The track surface is what lies
// between the walls (inside an odd number of wall loops). Immutable after
// construction; every query is const and safe from several threads at once.
class Track {
 public:
  // The rows of a centre-line file, their line numbers and the file's name.
  struct Rows {
    std::vector<TrackPoint> points;
    std::vector<std::size_t> lines;
    std::string source;
  };

  // Rows in travel order; the last joins the first. `source` names the rows in
  // error messages ("file.csv" for a file, empty for points given directly).
  // `lines` gives each row's line number for the messages (row number + 1 when empty).
  // Throws std::invalid_argument "korvo_world: <source>:<line>: <reason>".
  Track(std::vector<TrackPoint> points, std::string name, std::string source = {},
        std::vector<std::size_t> lines = {}, const Interrupt& interrupt = {});

  // A map world: the walls from the grid, the centre line from `centre` (the
  // rows of a centre-line file, in travel order, whose widths are kept for
  // point_at and the edges while the walls decide contacts and scans) or,
  // when it holds no points, extracted from the free space and started at
  // `start`. `source` names the map in error messages. Throws
  // std::invalid_argument "korvo_world: <source>: <reason>".
  static Track from_map(OccupancyGrid grid, Rows centre, MapStart start, std::string name,
                        std::string source, const Interrupt& interrupt = {});

  // CSV with the columns x_m, y_m, w_tr_right_m, w_tr_left_m, separated by
  // commas or semicolons (then a decimal comma is allowed); '#' starts a
  // comment line, blank lines are skipped, a first row naming the columns is
  // a header. The track is named `name`, or after the file (its name without
  // directory or extension). `smooth` > 0 smooths the centre line first
  // (see smoothed()).
  static Track load(const std::string& path, std::string name = {}, double smooth = 0.0,
                    const Interrupt& interrupt = {});
  static Track parse(std::istream& in, const std::string& source, std::string name,
                     double smooth = 0.0, const Interrupt& interrupt = {});
  static Rows read_rows(std::istream& in, const std::string& source);
  static Rows read_rows(const std::string& path);

  // The centre line with each point's position replaced by the average of the
  // closed centre line within h [m] of arc length either side, weighted by
  // h - |distance along the line| (widths unchanged). No point moves by more
  // than h; a bend of radius R moves inwards by about h^2 / (12 R). Throws
  // std::invalid_argument unless 0 <= h < length / 4.
  static std::vector<TrackPoint> smoothed(std::span<const TrackPoint> points, double h);

  const std::string& name() const { return name_; }
  double length() const { return length_; }
  const std::vector<TrackPoint>& points() const { return points_; }
  // Digest (16 hex digits) of the geometry: every point's four numbers in
  // order, and for a map world the grid's size, placement and cells as well.
  std::string digest() const;
  // What the construction did that the input did not say: edges trimmed,
  // a centre line extracted, walls simplified. One line each.
  const std::vector<std::string>& notes() const { return notes_; }
  // The grid of a map world; null for a track from a centre line.
  const OccupancyGrid* map() const { return map_.get(); }

  // Nearest centre-line point. Cost independent of the track's length for
  // points within the indexed area (the track and a margin around it).
  TrackPosition project(double x, double y) const;
  // Whether the point lies on the track surface (between its walls).
  bool contains(double x, double y) const;
  // World point at arc length s (wrapped into [0, length)) and lateral offset d,
  // and the centre line's heading there [rad].
  Vec2 point_at(double s, double d) const;
  double heading_at(double s) const;
  // Width to the left and right at arc length s, linear along a segment [m].
  double width_left_at(double s) const;
  double width_right_at(double s) const;

  // Ranges [m] from (x, y) along each beam of the pattern turned by yaw, to
  // the first wall or obstacle, or max_range. `out` holds beams() values.
  void lidar(double x, double y, double yaw, const ScanPattern& pattern,
             std::span<const Obstacle> obstacles, std::span<double> out) const;

  // Whether the segment a-b touches a wall.
  bool crosses_edge(Vec2 a, Vec2 b) const;

  std::size_t size() const { return points_.size(); }
  // The edge points of row i: offset from the centre point by its widths
  // along the bisector normal, moved to the corner where an edge is trimmed.
  Vec2 left_edge(std::size_t i) const { return left_[i]; }
  Vec2 right_edge(std::size_t i) const { return right_[i]; }
  // The walls: closed polylines (the last point joins the first).
  std::size_t boundary_count() const { return loop_.size() - 1; }
  std::span<const Vec2> boundary(std::size_t k) const {
    return {wall_.data() + loop_[k], wall_.data() + loop_[k + 1]};
  }

 private:
  Track() = default;
  struct Source;
  void build_centre_line(const Source& rows);
  Vec2 bisector_normal(std::size_t i, const Source& rows) const;
  // The edges at the rows' widths, trimmed; the walls from them, with the
  // row each wall point came from.
  void build_edges(const Source& rows, std::vector<std::uint32_t>& wall_rows,
                   const Interrupt& interrupt);
  void build_walls_from_map(const Interrupt& interrupt);
  void add_wall_loop(std::span<const Vec2> loop);
  // Refuses a centre line that crosses itself and walls that cross each
  // other or the centre line.
  void check_walls(const Source& rows, std::span<const std::uint32_t> wall_rows,
                   const Interrupt& interrupt);
  // The grid's cells are at least cell_hint [m] and the centre line's mean
  // segment length across.
  void build_index(double cell_hint, const Interrupt& interrupt);
  std::size_t segment_at(double s) const;
  // Cells overlapping the box, clamped to the grid; false when it misses the grid.
  bool cell_range(double x0, double y0, double x1, double y1, std::size_t& i0, std::size_t& j0,
                  std::size_t& i1, std::size_t& j1) const;
  // The point of cell (ci, cj) whose place on or off the surface inside_ keeps.
  Vec2 cell_reference(std::size_t ci, std::size_t cj) const;

  std::string name_;
  std::vector<TrackPoint> points_;
  std::vector<Vec2> centre_, left_, right_;
  std::vector<double> s_;  // arc length at each point; s_[n] == length_
  std::vector<Vec2> dir_;  // unit direction of segment i (point i to i + 1)
  std::vector<double> seg_len_;
  double length_ = 0.0;
  std::vector<std::string> notes_;
  std::shared_ptr<const OccupancyGrid> map_;

  // The walls, loop after loop: loop k is wall_[loop_[k]] to
  // wall_[loop_[k + 1] - 1]; next_[v] is the vertex after v in its loop.
  std::vector<Vec2> wall_;
  std::vector<std::uint32_t> loop_{0};
  std::vector<std::uint32_t> next_;

  // Uniform grid over the bounding box of the walls and the centre line plus
  // a margin: each cell lists the centre segments whose boxes overlap it
  // (projection) and the wall segments whose boxes do (containment,
  // contacts), and knows whether a reference point inside it lies on the
  // surface.
  double gx0_ = 0.0, gy0_ = 0.0, cell_ = 1.0;
  std::size_t nx_ = 0, ny_ = 0;
  std::vector<std::uint32_t> centre_start_, centre_items_;
  std::vector<std::uint32_t> wall_start_, wall_items_;
  std::vector<std::uint8_t> inside_;

  // Wall segments in chunks of consecutive segments of one loop with their
  // bounding boxes: a scan rejects whole chunks out of range before any
  // intersection. The circle about the box (centre, radius [m]) bounds the
  // beams a chunk can reach.
  struct Chunk {
    double x0, y0, x1, y1;
    double cx, cy, radius;
    std::uint32_t begin, count;  // segments starting at vertices begin to begin + count - 1
  };
  std::vector<Chunk> chunks_;
  double band_ = 1.0;  // width of the first distance band a scan works through [m]

  struct Scan;
  void scan_nearest_first(Scan& s, std::span<const Obstacle> obstacles) const;
  void scan_in_track_order(Scan& s, std::span<const Obstacle> obstacles) const;
};

}  // namespace korvo::world
