// korvo._world: tracks and range scans (korvo/world/track.hpp).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "korvo/world/track.hpp"
#include "plumbing.hpp"
#include "world_bindings.hpp"

namespace korvo::bindings {

using namespace korvo::world;

// Fills the given module with two Python classes, a beam fan and a closed track, and turns C++
// results into numpy arrays and tuples. Inputs are checked and copied into plain C++ values while
// the interpreter lock is held. Then the factories and the range scan release the lock for the
// heavy work. Accessors build a fresh array on each call, so Python code can edit a result without
// changing the track. Bad shapes and non-finite arc lengths are thrown as std::invalid_argument,
// which pybind11 turns into ValueError.
void define_track(py::module_& m) {
  py::class_<ScanPattern>(m, "ScanPattern",
                          "A fan of beams: beam i at yaw - fov/2 + i * fov/(beams - 1) [rad].")
      .def(py::init<std::size_t, double, double>(), py::arg("beams"), py::arg("fov"),
           py::arg("max_range"))
      .def_property_readonly("beams", &ScanPattern::beams)
      .def_property_readonly("fov", &ScanPattern::fov)
      .def_property_readonly("max_range", &ScanPattern::max_range)
      .def(
          "angles",
          [](const ScanPattern& p) {
            // By the formula in the class text, 3 beams over a fov of 2 rad give -1, 0 and 1, so
            // the fan is symmetric about yaw and the middle beam of an odd count looks straight
            // ahead.
            py::array_t<double> out(static_cast<py::ssize_t>(p.beams()));
            for (std::size_t i = 0; i < p.beams(); ++i) out.mutable_at(i) = p.angle(i);
            return out;
          },
          "Beam angles relative to yaw [rad].");

  // No constructor is bound, so Python gets a Track from one of the three static factories:
  // load_file, from_points or from_occupancy.
  py::class_<Track>(m, "Track", R"(A closed centre line and the walls round it.

Load one with korvo.Track.load(path_or_name): a centre-line file, whose walls
are its edges at its widths, or an occupancy map, whose walls are its own.
Positions in metres, angles in radians counter-clockwise; d is positive to the
left of the direction of travel.)")
      // Reading and building a track touch no Python object; the Ctrl-C check
      // takes the lock back for itself.
      .def_static(
          "load_file",
          [](const std::string& path, std::string name, double smooth) {
            // The order of these two locals matters. The callback is made while the lock is still
            // held, and since locals die in reverse order, the lock is taken back before the
            // callback is destroyed. The same holds when load throws, so pybind11 translates the
            // exception with the lock held.
            auto interrupt = unlocked_signal_check();
            const py::gil_scoped_release unlocked;
            return Track::load(path, std::move(name), smooth, interrupt);
          },
          py::arg("path"), py::arg("name") = "", py::arg("smooth") = 0.0,
          "Read a CSV file with the columns x_m, y_m, w_tr_right_m, w_tr_left_m.")
      .def_static(
          "from_points",
          [](const Array& x, const Array& y, const Array& w_right, const Array& w_left,
             std::string name) {
            // The dimension checks stand first because size() counts all elements: a (2, 3) array
            // has size 6 and would otherwise pass beside flat arrays of 6. Arrays of length 0 pass
            // here and reach the Track constructor as an empty point list.
            if (x.ndim() != 1 || y.ndim() != 1 || w_right.ndim() != 1 || w_left.ndim() != 1 ||
                y.size() != x.size() || w_right.size() != x.size() || w_left.size() != x.size()) {
              throw std::invalid_argument(
                  "korvo_world: x, y, w_right and w_left must be one-dimensional and of equal "
                  "length");
            }
            // The points are copied out of numpy before the lock is released, since the arrays are
            // Python objects and must not be read through pybind11 without it.
            std::vector<TrackPoint> pts(static_cast<std::size_t>(x.size()));
            for (std::size_t i = 0; i < pts.size(); ++i) {
              // The braces fill TrackPoint by position, so this order (x, y, right width, left
              // width) must follow the struct's member order. Both widths are doubles, and a swap
              // would compile without complaint.
              pts[i] = TrackPoint{x.at(i), y.at(i), w_right.at(i), w_left.at(i)};
            }
            auto interrupt = unlocked_signal_check();
            const py::gil_scoped_release unlocked;
            return Track(std::move(pts), std::move(name), {}, {}, interrupt);
          },
          py::arg("x"), py::arg("y"), py::arg("w_right"), py::arg("w_left"),
          py::arg("name") = "track", "A track from arrays of centre-line points and widths [m].")
      .def_static(
          "from_occupancy",
          [](const py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>& free,
             double resolution, const std::vector<double>& origin, const py::object& centerline,
             const py::object& start, std::string name, std::string source, double smooth) {
            // The argument type has already made the array contiguous, row by row, with uint8
            // cells, so only the number of dimensions is left to check.
            if (free.ndim() != 2) {
              throw std::invalid_argument(
                  "korvo_world: free must be a 2-D array (rows from the top)");
            }
            if (origin.size() != 3) {
              throw std::invalid_argument("korvo_world: origin must be (x, y, yaw) [m, m, rad]");
            }
            OccupancyGrid grid;
            grid.height = static_cast<std::size_t>(free.shape(0));
            grid.width = static_cast<std::size_t>(free.shape(1));
            grid.resolution = resolution;
            grid.origin_x = origin[0];
            grid.origin_y = origin[1];
            grid.origin_yaw = origin[2];
            // One flat copy in row order: cell (r, c) lands at r * width + c, so in a grid 5 wide
            // cell (2, 3) is entry 13. Owning the cells lets the grid be used after the lock is
            // released.
            grid.free.assign(free.data(), free.data() + free.size());
            // Empty rows stand for "no centre line was given"; the checks on smooth and start
            // below rely on that.
            Track::Rows rows;
            // A plain str has no __fspath__, so it needs its own test; the second test lets
            // pathlib objects through. os.fspath accepts both kinds and gives back the path
            // itself.
            if (py::isinstance<py::str>(centerline) || py::hasattr(centerline, "__fspath__")) {
              const std::string path =
                  py::str(py::module_::import("os").attr("fspath")(centerline));
              rows = Track::read_rows(path);
            } else if (!centerline.is_none()) {
              // Anything else is converted to a contiguous array of doubles, so nested lists work
              // as well as numpy arrays. An object that cannot be converted raises the Python
              // error here.
              const Array a(centerline);
              // shape(1) is read only once the array is known to be 2-D. A (0, 4) array passes and
              // adds no rows, so from here on it counts as no centre line.
              if (a.ndim() != 2 || a.shape(1) != 4) {
                throw std::invalid_argument(
                    "korvo_world: centerline must be a file or rows of (x_m, y_m, w_tr_right_m, "
                    "w_tr_left_m), shape (n, 4)");
              }
              for (py::ssize_t i = 0; i < a.shape(0); ++i) {
                rows.points.push_back(TrackPoint{a.at(i, 0), a.at(i, 1), a.at(i, 2), a.at(i, 3)});
              }
            }
            // Zero means no smoothing, so the default leaves given rows exactly as they were read.
            // Any other value needs rows to work on.
            if (smooth != 0.0) {
              if (rows.points.empty()) {
                throw std::invalid_argument(
                    "korvo_world: smooth applies to a centre line given with the map; the one "
                    "taken from the map is smoothed already");
              }
              rows.points = Track::smoothed(rows.points, smooth);
            }
            MapStart where;
            if (!start.is_none()) {
              // The cast copies the sequence into doubles, so a list, a tuple or a numpy array
              // will do.
              const auto pose = start.cast<std::vector<double>>();
              if (pose.size() != 2 && pose.size() != 3) {
                throw std::invalid_argument(
                    "korvo_world: start must be (x, y) or (x, y, yaw) [m, m, rad]");
              }
              // Given rows already fix where the lap begins, so a start beside them is refused
              // instead of being silently ignored.
              if (!rows.points.empty()) {
                throw std::invalid_argument(
                    "korvo_world: start applies to a centre line taken from the map; a centre line "
                    "given with it starts at its first row");
              }
              where.x = pose[0];
              where.y = pose[1];
              // With only (x, y) given, yaw keeps the value MapStart was built with.
              if (pose.size() == 3) where.yaw = pose[2];
            }
            // Everything Python-owned (free, centerline, start) has been turned into C++ values by
            // now; what follows uses only those, which is what allows the lock to go.
            auto interrupt = unlocked_signal_check();
            const py::gil_scoped_release unlocked;
            return Track::from_map(std::move(grid), std::move(rows), where, std::move(name),
                                   std::move(source), interrupt);
          },
          py::arg("free"), py::arg("resolution"),
          py::arg("origin") = std::vector<double>{0.0, 0.0, 0.0},
          py::arg("centerline") = py::none(), py::arg("start") = py::none(),
          py::arg("name") = "map", py::arg("source") = "map", py::arg("smooth") = 0.0,
          R"(A track from an occupancy grid: free (rows from the top of the map, nonzero
where a car may drive), resolution [m per cell], origin (x, y, yaw) of the grid's
lower-left corner in the world. The walls are the contours of the cells that are
not free; the centre line comes from centerline (a CSV file or rows of x_m, y_m,
w_tr_right_m, w_tr_left_m) or, without one, from the free space, started nearest
start (x, y) or (x, y, yaw) (default: the world origin, counter-clockwise).)")
      .def_property_readonly(
          "map",
          [](const Track& t) -> py::object {
            // The pointer is null for a track that has no grid, which Python sees as None.
            const OccupancyGrid* g = t.map();
            if (g == nullptr) return py::none();
            py::array_t<std::uint8_t> free(
                {static_cast<py::ssize_t>(g->height), static_cast<py::ssize_t>(g->width)});
            // The copy fills a height by width array, so it relies on the grid holding exactly
            // height * width cells. The keys free, resolution and origin match the parameters of
            // from_occupancy, so the dict's values can be passed back to it.
            std::copy(g->free.begin(), g->free.end(), free.mutable_data());
            py::dict out;
            out["free"] = free;
            out["resolution"] = g->resolution;
            out["origin"] = py::make_tuple(g->origin_x, g->origin_y, g->origin_yaw);
            return out;
          },
          "For a map world, its grid: free (rows from the top, 1 free, 0 wall), resolution [m], "
          "origin (x, y, yaw); else None.")
      .def_property_readonly("name", &Track::name)
      .def_property_readonly("length", &Track::length, "Length of the centre line [m].")
      .def_property_readonly("digest", &Track::digest,
                             "16 hex digits over every point's position and widths.")
      .def_property_readonly(
          "points",
          [](const Track& t) {
            // Built anew on each access, at a cost that grows with the number of points; a caller
            // in a loop should keep the array. The columns are in the order that from_occupancy
            // takes for its centerline rows.
            py::array_t<double> out({static_cast<py::ssize_t>(t.size()), py::ssize_t{4}});
            for (std::size_t i = 0; i < t.size(); ++i) {
              const TrackPoint& p = t.points()[i];
              out.mutable_at(i, 0) = p.x;
              out.mutable_at(i, 1) = p.y;
              out.mutable_at(i, 2) = p.w_right;
              out.mutable_at(i, 3) = p.w_left;
            }
            return out;
          },
          "Rows of (x_m, y_m, w_tr_right_m, w_tr_left_m), shape (n, 4).")
      .def_property_readonly(
          "boundaries",
          [](const Track& t) {
            // A list and not one array, because the closed polylines can differ in length and
            // would not fit a rectangular shape.
            py::list out;
            for (std::size_t k = 0; k < t.boundary_count(); ++k) {
              const auto loop = t.boundary(k);
              py::array_t<double> a({static_cast<py::ssize_t>(loop.size()), py::ssize_t{2}});
              for (std::size_t i = 0; i < loop.size(); ++i) {
                a.mutable_at(i, 0) = loop[i].x;
                a.mutable_at(i, 1) = loop[i].y;
              }
              out.append(a);
            }
            return out;
          },
          "The walls: one array of shape (k, 2) [m] per closed polyline (its last point joins its "
          "first).")
      .def_property_readonly(
          "notes", [](const Track& t) { return t.notes(); },
          "What loading did that the input did not say (edges trimmed, ...), one line each.")
      .def_property_readonly(
          "left_edge",
          [](const Track& t) {
            // Row i belongs to row i of points, so the two arrays can be indexed together.
            py::array_t<double> out({static_cast<py::ssize_t>(t.size()), py::ssize_t{2}});
            for (std::size_t i = 0; i < t.size(); ++i) {
              out.mutable_at(i, 0) = t.left_edge(i).x;
              out.mutable_at(i, 1) = t.left_edge(i).y;
            }
            return out;
          },
          "Left edge point of each row, moved to the corner where the edge is trimmed, shape (n, "
          "2) [m].")
      .def_property_readonly(
          "right_edge",
          [](const Track& t) {
            py::array_t<double> out({static_cast<py::ssize_t>(t.size()), py::ssize_t{2}});
            for (std::size_t i = 0; i < t.size(); ++i) {
              out.mutable_at(i, 0) = t.right_edge(i).x;
              out.mutable_at(i, 1) = t.right_edge(i).y;
            }
            return out;
          },
          "Right edge point of each row, moved to the corner where the edge is trimmed, shape (n, "
          "2) [m].")
      .def(
          "project",
          [](const Track& t, double x, double y) {
            const TrackPosition p = t.project(x, y);
            return py::make_tuple(p.s, p.d);
          },
          py::arg("x"), py::arg("y"),
          "(s, d): arc length of the nearest centre-line point in [0, length) and the signed "
          "lateral offset, positive left [m].")
      .def("contains", &Track::contains, py::arg("x"), py::arg("y"),
           "Whether the point lies on the track surface, between its walls.")
      .def(
          "point_at",
          [](const Track& t, double s, double d) {
            // Infinity and NaN are stopped here, before they reach the track's arc length lookup.
            // Finite values pass unchanged, including s below 0 or beyond the length.
            if (!std::isfinite(s) || !std::isfinite(d)) {
              throw std::invalid_argument("korvo_world: s and d must be finite [m]");
            }
            const Vec2 p = t.point_at(s, d);
            return py::make_tuple(p.x, p.y);
          },
          py::arg("s"), py::arg("d") = 0.0,
          "World (x, y) at arc length s and lateral offset d [m].")
      .def(
          "heading_at",
          [](const Track& t, double s) {
            if (!std::isfinite(s)) throw std::invalid_argument("korvo_world: s must be finite [m]");
            return t.heading_at(s);
          },
          py::arg("s"), "Direction of travel of the centre line at arc length s [rad].")
      .def(
          "lidar",
          [](const Track& t, double x, double y, double yaw, std::size_t beams, double fov,
             double max_range) {
            const ScanPattern pattern(beams, fov, max_range);
            // The array is allocated and its data pointer taken while the lock is held; the scan
            // then writes straight into numpy's memory through the span, with no copy afterwards.
            py::array_t<double> out(static_cast<py::ssize_t>(beams));
            const std::span<double> ranges(out.mutable_data(), beams);
            {
              // A track never changes, so other threads may use it meanwhile.
              const py::gil_scoped_release unlocked;
              // The inner block ends the release before out is returned, because handing back a
              // Python object needs the lock.
              t.lidar(x, y, yaw, pattern, {}, ranges);
            }
            return out;
          },
          py::arg("x"), py::arg("y"), py::arg("yaw"), py::arg("beams"), py::arg("fov"),
          py::arg("max_range"),
          "Ranges [m] to the first track edge along each beam, or max_range; beam i at "
          "yaw - fov/2 + i * fov/(beams - 1), so the first beam looks right.")
      .def("__repr__", [](const Track& t) {
        // std::to_string prints a double with six decimals, so a length of 12.5 reads "12.500000
        // m".
        return "<korvo.Track '" + t.name() + "' length " + std::to_string(t.length()) + " m, " +
               std::to_string(t.size()) + " points>";
      });
}

}  // namespace korvo::bindings
