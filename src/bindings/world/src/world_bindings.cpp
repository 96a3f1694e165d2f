// korvo._world: the race world (tracks, range scans, races) for the korvo
// package. Thin wrappers over korvo_world: bulk results come back as numpy
// arrays, one per quantity, never one Python object per car per step.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bare_new.hpp"
#include "korvo/world/race.hpp"
#include "korvo/world/track.hpp"

namespace py = pybind11;
using namespace korvo;
using namespace korvo::world;

namespace {

using Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Raises KeyboardInterrupt (or whatever a signal handler raised) between two
// steps of a long call.
void check_signals() {
  // A nonzero result means a Python exception is already set; error_already_set picks it up and
  // carries it through the C++ frames back to the caller. The interpreter lock must be held when
  // this runs, which is so for the calls below because none of them releases it.
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// Text for the status entry of a car's record; observe gives the enum's number instead. The switch
// has no default, so a compiler that warns on enums can point out a new status missing here. The
// last return covers a value outside the enum.
const char* status_text(CarStatus s) {
  switch (s) {
    case CarStatus::kRacing: return "racing";
    case CarStatus::kFinished: return "finished";
    case CarStatus::kOut: return "out";
  }
  return "unknown";
}

// The car binding tests for kNone first and reports None, so from there only the other kinds
// arrive here.
const char* contact_text(ContactKind k) {
  switch (k) {
    case ContactKind::kNone: return "none";
    case ContactKind::kEdge: return "edge";
    case ContactKind::kCar: return "car";
  }
  return "unknown";
}

// Flattens (steer, accel) pairs into one list, step by step and car by car within a step. For
// shape (5, 3, 2) there are 30 numbers and 15 inputs; step 2, car 1 is entry 2 * 3 + 1 = 7, read
// from p[14] and p[15]. The name in what only goes into the error text.
std::vector<DriveInput> to_inputs(const Array& a, std::size_t cars, const char* what) {
  // The dimension count is tested before the last axis is read, because asking pybind11 for an
  // axis that is not there throws an error of its own. One-dimensional input is refused even when
  // its length is even.
  const bool shaped = (a.ndim() == 2 && a.shape(1) == 2) || (a.ndim() == 3 && a.shape(2) == 2);
  if (!shaped) {
    throw std::invalid_argument(std::string("korvo_world: ") + what +
                                " must be an array of (steer_cmd, accel_cmd) pairs, shape (..., 2)");
  }
  // Only the 3-D form names its car axis, so only that form is compared with the race. A 2-D array
  // passes with any number of rows, and its row count becomes the length of the result.
  if (a.ndim() == 3 && static_cast<std::size_t>(a.shape(1)) != cars) {
    throw std::invalid_argument(std::string("korvo_world: ") + what + " has " +
                                std::to_string(a.shape(1)) + " cars per step, the race has " +
                                std::to_string(cars));
  }
  const std::size_t n = static_cast<std::size_t>(a.size() / 2);
  std::vector<DriveInput> out(n);
  // Walking a bare pointer is right because the Array type asks for C order: a sliced or
  // transposed numpy array has been copied into contiguous memory before it gets here.
  const double* p = a.data();
  for (std::size_t k = 0; k < n; ++k) out[k] = DriveInput{p[2 * k], p[2 * k + 1]};
  return out;
}

// The 28 doubles of a state in the order the trajectory hash absorbs them.
void state_row(const VehicleState& s, double* row) {
  // Ties the row width to the struct: a field added to VehicleState stops the build here, and the
  // literal 28 in states and observe must then change too. The check sees only the size, so
  // reordering fields would pass and silently reorder the columns.
  static_assert(sizeof(VehicleState) == 28 * sizeof(double));
  // The caller must supply room for 28 doubles in a row.
  std::memcpy(row, &s, sizeof(VehicleState));
}

// Registers the beam fan and the track. The interpreter lock stays held through all these calls,
// which is what lets the factories pass check_signals directly as their interrupt callback.
void define_track(py::module_& m) {
  py::class_<ScanPattern>(m, "ScanPattern",
                          "A fan of beams: beam i at yaw - fov/2 + i * fov/(beams - 1) [rad].")
      .def(py::init<std::size_t, double, double>(), py::arg("beams"), py::arg("fov"),
           py::arg("max_range"))
      .def_property_readonly("beams", &ScanPattern::beams)
      .def_property_readonly("fov", &ScanPattern::fov)
      .def_property_readonly("max_range", &ScanPattern::max_range)
      .def("angles", [](const ScanPattern& p) {
        py::array_t<double> out(static_cast<py::ssize_t>(p.beams()));
        // One element per beam; a pattern's angles do not depend on any pose, so a caller can
        // compute them once and add yaw itself.
        for (std::size_t i = 0; i < p.beams(); ++i) out.mutable_at(i) = p.angle(i);
        return out;
      }, "Beam angles relative to yaw [rad].");

  // Python cannot call Track(...) to build one, since no init is bound; the static factories
  // return a Track by value and pybind11 moves it into the new Python object.
  py::class_<Track>(m, "Track", R"(A closed centre line and the walls round it.

Load one with korvo.Track.load(path_or_name): a centre-line file, whose walls
are its edges at its widths, or an occupancy map, whose walls are its own.
Positions in metres, angles in radians counter-clockwise; d is positive to the
left of the direction of travel.)")
      .def_static(
          "load_file",
          [](const std::string& path, std::string name, double smooth) {
            // The callback may throw in the middle of loading. The exception then leaves through
            // this lambda, and no Track object reaches Python.
            return Track::load(path, std::move(name), smooth, check_signals);
          },
          py::arg("path"), py::arg("name") = "", py::arg("smooth") = 0.0,
          "Read a CSV file with the columns x_m, y_m, w_tr_right_m, w_tr_left_m.")
      .def_static(
          "from_points",
          [](const Array& x, const Array& y, const Array& w_right, const Array& w_left,
             std::string name) {
            // All four arrays are compared with x, so equal lengths follow for every pair.
            // Checking here gives one clear message instead of an index error from at() in the
            // loop below.
            if (x.ndim() != 1 || y.ndim() != 1 || w_right.ndim() != 1 || w_left.ndim() != 1 ||
                y.size() != x.size() || w_right.size() != x.size() || w_left.size() != x.size()) {
              throw std::invalid_argument(
                  "korvo_world: x, y, w_right and w_left must be one-dimensional and of equal length");
            }
            std::vector<TrackPoint> pts(static_cast<std::size_t>(x.size()));
            for (std::size_t i = 0; i < pts.size(); ++i) {
              pts[i] = TrackPoint{x.at(i), y.at(i), w_right.at(i), w_left.at(i)};
            }
            // The points and the name are moved, not copied; neither is used again in this
            // function.
            return Track(std::move(pts), std::move(name), {}, {}, check_signals);
          },
          py::arg("x"), py::arg("y"), py::arg("w_right"), py::arg("w_left"),
          py::arg("name") = "track", "A track from arrays of centre-line points and widths [m].")
      .def_static(
          "from_occupancy",
          [](const py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>& free,
             double resolution, const std::vector<double>& origin, const py::object& centerline,
             const py::object& start, std::string name, std::string source, double smooth) {
            // shape(0) and shape(1) below are only valid for a 2-D array, so this check has to
            // come first.
            if (free.ndim() != 2) {
              throw std::invalid_argument("korvo_world: free must be a 2-D array (rows from the top)");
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
            // Cell values are copied as they are, without turning nonzero into 1. The assignment
            // uses the flat size, which equals height * width for the 2-D array checked above.
            grid.free.assign(free.data(), free.data() + free.size());
            Track::Rows rows;
            // Three cases follow: a path is read from disk, None leaves the rows empty so that the
            // map supplies the line, and anything else must convert to an (n, 4) array.
            if (py::isinstance<py::str>(centerline) || py::hasattr(centerline, "__fspath__")) {
              const std::string path = py::str(py::module_::import("os").attr("fspath")(centerline));
              rows = Track::read_rows(path);
            } else if (!centerline.is_none()) {
              const Array a(centerline);
              if (a.ndim() != 2 || a.shape(1) != 4) {
                throw std::invalid_argument(
                    "korvo_world: centerline must be a file or rows of (x_m, y_m, w_tr_right_m, "
                    "w_tr_left_m), shape (n, 4)");
              }
              for (py::ssize_t i = 0; i < a.shape(0); ++i) {
                // Columns map to x, y, right width, left width; the right side comes before the
                // left, as in the CSV header.
                rows.points.push_back(TrackPoint{a.at(i, 0), a.at(i, 1), a.at(i, 2), a.at(i, 3)});
              }
            }
            if (smooth != 0.0) {
              // Without this check a smooth value given alongside a bare map would have nothing to
              // act on.
              if (rows.points.empty()) {
                throw std::invalid_argument(
                    "korvo_world: smooth applies to a centre line given with the map; the one "
                    "taken from the map is smoothed already");
              }
              rows.points = Track::smoothed(rows.points, smooth);
            }
            MapStart where;
            if (!start.is_none()) {
              // Two or three numbers are accepted; the length is checked before pose[0] and
              // pose[1] are read.
              const auto pose = start.cast<std::vector<double>>();
              if (pose.size() != 2 && pose.size() != 3) {
                throw std::invalid_argument("korvo_world: start must be (x, y) or (x, y, yaw) [m, m, rad]");
              }
              // Tests the rows and not the centerline argument, so it covers a file and an array
              // alike.
              if (!rows.points.empty()) {
                throw std::invalid_argument(
                    "korvo_world: start applies to a centre line taken from the map; a centre line "
                    "given with it starts at its first row");
              }
              where.x = pose[0];
              where.y = pose[1];
              if (pose.size() == 3) where.yaw = pose[2];
            }
            // Grid, rows and strings are handed over by move; the grid can be large, and nothing
            // here needs it afterwards.
            return Track::from_map(std::move(grid), std::move(rows), where, std::move(name),
                                   std::move(source), check_signals);
          },
          py::arg("free"), py::arg("resolution"), py::arg("origin") = std::vector<double>{0.0, 0.0, 0.0},
          py::arg("centerline") = py::none(), py::arg("start") = py::none(), py::arg("name") = "map",
          py::arg("source") = "map", py::arg("smooth") = 0.0,
          R"(A track from an occupancy grid: free (rows from the top of the map, nonzero
where a car may drive), resolution [m per cell], origin (x, y, yaw) of the grid's
lower-left corner in the world. The walls are the contours of the cells that are
not free; the centre line comes from centerline (a CSV file or rows of x_m, y_m,
w_tr_right_m, w_tr_left_m) or, without one, from the free space, started nearest
start (x, y) or (x, y, yaw) (default: the world origin, counter-clockwise).)")
      .def_property_readonly("map", [](const Track& t) -> py::object {
        const OccupancyGrid* g = t.map();
        // Has to come before any use of g, since a track without a grid gives a null pointer.
        if (g == nullptr) return py::none();
        py::array_t<std::uint8_t> free({static_cast<py::ssize_t>(g->height), static_cast<py::ssize_t>(g->width)});
        // Python gets its own cells, so writing to the returned array leaves the track's walls
        // untouched.
        std::copy(g->free.begin(), g->free.end(), free.mutable_data());
        py::dict out;
        out["free"] = free;
        out["resolution"] = g->resolution;
        out["origin"] = py::make_tuple(g->origin_x, g->origin_y, g->origin_yaw);
        return out;
      }, "For a map world, its grid: free (rows from the top, 1 free, 0 wall), resolution [m], origin (x, y, yaw); else None.")
      .def_property_readonly("name", &Track::name)
      .def_property_readonly("length", &Track::length, "Length of the centre line [m].")
      .def_property_readonly("digest", &Track::digest,
                             "16 hex digits over every point's position and widths.")
      .def_property_readonly("points", [](const Track& t) {
        py::array_t<double> out({static_cast<py::ssize_t>(t.size()), py::ssize_t{4}});
        // Reads the fields by name, so the columns stay right even if the struct's members were
        // reordered, unlike the brace initialisers in the factories.
        for (std::size_t i = 0; i < t.size(); ++i) {
          const TrackPoint& p = t.points()[i];
          out.mutable_at(i, 0) = p.x;
          out.mutable_at(i, 1) = p.y;
          out.mutable_at(i, 2) = p.w_right;
          out.mutable_at(i, 3) = p.w_left;
        }
        return out;
      }, "Rows of (x_m, y_m, w_tr_right_m, w_tr_left_m), shape (n, 4).")
      .def_property_readonly("boundaries", [](const Track& t) {
        py::list out;
        for (std::size_t k = 0; k < t.boundary_count(); ++k) {
          const auto loop = t.boundary(k);
          // Each wall gets its own array. The closing segment is implied, so code that draws the
          // wall has to append the first point again.
          py::array_t<double> a({static_cast<py::ssize_t>(loop.size()), py::ssize_t{2}});
          for (std::size_t i = 0; i < loop.size(); ++i) {
            a.mutable_at(i, 0) = loop[i].x;
            a.mutable_at(i, 1) = loop[i].y;
          }
          out.append(a);
        }
        return out;
      }, "The walls: one array of shape (k, 2) [m] per closed polyline (its last point joins its first).")
      .def_property_readonly("notes", [](const Track& t) { return t.notes(); },
                             "What loading did that the input did not say (edges trimmed, ...), one line each.")
      .def_property_readonly("left_edge", [](const Track& t) {
        py::array_t<double> out({static_cast<py::ssize_t>(t.size()), py::ssize_t{2}});
        // Goes over the centre-line rows, so both edge arrays have as many rows as points does.
        for (std::size_t i = 0; i < t.size(); ++i) {
          out.mutable_at(i, 0) = t.left_edge(i).x;
          out.mutable_at(i, 1) = t.left_edge(i).y;
        }
        return out;
      }, "Left edge point of each row, moved to the corner where the edge is trimmed, shape (n, 2) [m].")
      .def_property_readonly("right_edge", [](const Track& t) {
        py::array_t<double> out({static_cast<py::ssize_t>(t.size()), py::ssize_t{2}});
        for (std::size_t i = 0; i < t.size(); ++i) {
          out.mutable_at(i, 0) = t.right_edge(i).x;
          out.mutable_at(i, 1) = t.right_edge(i).y;
        }
        return out;
      }, "Right edge point of each row, moved to the corner where the edge is trimmed, shape (n, 2) [m].")
      .def("project", [](const Track& t, double x, double y) {
        const TrackPosition p = t.project(x, y);
        // Returned as a plain tuple so that Python can unpack it as s, d, and the pair can be
        // passed back to point_at in the same order.
        return py::make_tuple(p.s, p.d);
      }, py::arg("x"), py::arg("y"),
           "(s, d): arc length of the nearest centre-line point in [0, length) and the signed "
           "lateral offset, positive left [m].")
      .def("contains", &Track::contains, py::arg("x"), py::arg("y"),
           "Whether the point lies on the track surface, between its walls.")
      .def("point_at", [](const Track& t, double s, double d) {
        // Both values are tested, since either one could carry a NaN into the resulting point.
        if (!std::isfinite(s) || !std::isfinite(d)) {
          throw std::invalid_argument("korvo_world: s and d must be finite [m]");
        }
        const Vec2 p = t.point_at(s, d);
        return py::make_tuple(p.x, p.y);
      }, py::arg("s"), py::arg("d") = 0.0, "World (x, y) at arc length s and lateral offset d [m].")
      .def("heading_at", [](const Track& t, double s) {
        if (!std::isfinite(s)) throw std::invalid_argument("korvo_world: s must be finite [m]");
        return t.heading_at(s);
      }, py::arg("s"), "Direction of travel of the centre line at arc length s [rad].")
      .def("lidar",
           [](const Track& t, double x, double y, double yaw, std::size_t beams, double fov,
              double max_range) {
             // The pattern is built from the arguments on each call and dropped afterwards, so the
             // caller need not keep a ScanPattern.
             const ScanPattern pattern(beams, fov, max_range);
             py::array_t<double> out(static_cast<py::ssize_t>(beams));
             // The span covers exactly beams doubles of the new array, so the scan writes its
             // ranges in place, the first beam at index 0.
             t.lidar(x, y, yaw, pattern, {},
                     std::span<double>(out.mutable_data(), beams));
             return out;
           },
           py::arg("x"), py::arg("y"), py::arg("yaw"), py::arg("beams"), py::arg("fov"),
           py::arg("max_range"),
           "Ranges [m] to the first track edge along each beam, or max_range; beam i at "
           "yaw - fov/2 + i * fov/(beams - 1), so the first beam looks right.")
      .def("__repr__", [](const Track& t) {
        return "<korvo.Track '" + t.name() + "' length " + std::to_string(t.length()) + " m, " +
               std::to_string(t.size()) + " points>";
      });
}

// Binds the configuration, the race and the call that steps many races. Order counts: pybind11
// turns a default argument into a Python object when the method is defined, so RaceConfig has to
// be registered before Race names RaceConfig{} as a default. The Tier and VehicleParams defaults
// of add_car need their types registered by then as well.
void define_race(py::module_& m) {
  py::class_<RaceConfig>(m, "RaceConfig", "Set-up of a race; SI units.")
      .def(py::init<>())
      .def_readwrite("dt", &RaceConfig::dt, "fixed step [s]")
      .def_readwrite("integrator", &RaceConfig::integrator)
      .def_readwrite("master_seed", &RaceConfig::master_seed)
      .def_readwrite("hash_stride", &RaceConfig::hash_stride)
      .def_readwrite("laps", &RaceConfig::laps, "laps to finish; 0: no lap target")
      .def_readwrite("time_limit", &RaceConfig::time_limit, "race ends at this time [s]; 0: none")
      .def_readwrite("car_length", &RaceConfig::car_length, "footprint length [m]")
      .def_readwrite("car_width", &RaceConfig::car_width, "footprint width [m]")
      .def_readwrite("scan_beams", &RaceConfig::scan_beams, "range sensor beams; 0: none")
      .def_readwrite("scan_fov", &RaceConfig::scan_fov, "sensor field of view [rad]")
      .def_readwrite("scan_range", &RaceConfig::scan_range, "sensor maximum range [m]")
      .def_readwrite("scan_noise", &RaceConfig::scan_noise, "range noise standard deviation [m]")
      .def_readwrite("grid_spacing", &RaceConfig::grid_spacing, "grid slot spacing [m]")
      .def_readwrite("grid_offset", &RaceConfig::grid_offset, "lateral grid offset [m]")
      .def_readwrite("start_jitter", &RaceConfig::start_jitter, "uniform start offsets, +- [m]")
      .def_readwrite("log_inputs", &RaceConfig::log_inputs, "keep the input log");

  // The config property returns a copy, so changing a field on it has no effect on the race;
  // settings have to be made on the RaceConfig before it goes to the constructor.
  py::class_<Race>(m, "Race", R"(Cars on a track, driven by actions set from outside.

After every step the race projects each car onto the centre line, counts laps
and detects contacts. A contact puts the car out: it stops dead and stays on
the track as an obstacle. A car that completes the lap target leaves the track.)")
      .def(py::init<Track, RaceConfig>(), py::arg("track"), py::arg("config") = RaceConfig{})
      .def("add_car",
           [](Race& r, std::string name, Tier tier, const VehicleParams& params) {
             return r.add_car(std::move(name), tier, params);
           },
           py::arg("name"), py::arg("tier") = Tier::L1_Bicycle,
           py::arg("params") = VehicleParams{})
      .def("set_actions", [](Race& r, const Array& a) {
        // The car count is read at call time, so cars added since the last call are counted.
        r.set_actions(to_inputs(a, r.car_count(), "actions"));
      }, py::arg("actions"), "One (steer_cmd [rad], accel_cmd [m/s^2]) row per car, held until replaced.")
      .def("actions", [](const Race& r) {
        // A snapshot in the layout set_actions takes, so it can be edited and passed back. Edits
        // alone do not reach the race.
        py::array_t<double> out({static_cast<py::ssize_t>(r.car_count()), py::ssize_t{2}});
        for (std::size_t i = 0; i < r.car_count(); ++i) {
          out.mutable_at(i, 0) = r.actions()[i].steer_cmd;
          out.mutable_at(i, 1) = r.actions()[i].accel_cmd;
        }
        return out;
      }, "The actions held for the next step, shape (n, 2).")
      .def("step", [](Race& r, std::uint64_t n) { return r.step(n, check_signals); },
           py::arg("n") = 1, "Up to n steps; fewer when the race ends. Returns the steps taken.")
      .def("reset",
           [](Race& r, std::optional<std::uint64_t> master_seed) {
             // Tests whether a seed was given, not whether it is nonzero: reset(0) reseeds with 0,
             // while reset() and reset(None) take the branch without a seed.
             if (master_seed) {
               r.reset(*master_seed);
             } else {
               r.reset();
             }
           },
           py::arg("master_seed") = py::none(),
           "Back to the grid at step 0; with a master seed, new car streams and grid jitter.")
      .def("replay", [](Race& r, const Array& log) {
        // The log is flattened to steps * cars inputs in step order, the layout input_log returns,
        // so the result of input_log can be passed here unchanged. Its car axis must match this
        // race.
        r.replay(to_inputs(log, r.car_count(), "log"), check_signals);
      }, py::arg("log"), "Re-run from an input log of shape (steps, cars, 2), without policies.")
      .def_property_readonly("over", &Race::over)
      .def_property_readonly("car_count", &Race::car_count)
      .def_property_readonly("step_count", &Race::step_count)
      .def_property_readonly("time", &Race::time, "race time [s]")
      .def_property_readonly("beams", &Race::beams)
      .def_property_readonly("setup_digest", &Race::setup_digest)
      // The track lives inside the race: the returned view keeps the race alive.
      .def_property_readonly("track", &Race::track, py::return_value_policy::reference_internal)
      .def_property_readonly("config", &Race::config, py::return_value_policy::copy)
      .def("state", [](const Race& r, std::size_t i) { return r.state(i); }, py::arg("i"),
           "A copy of car i's state.")
      .def("states", [](const Race& r) {
        // The column count must equal the number of doubles that state_row writes.
        py::array_t<double> out({static_cast<py::ssize_t>(r.car_count()), py::ssize_t{28}});
        // mutable_data(i, 0) is the start of row i. A new numpy array is contiguous by rows, so
        // the 28 doubles fill that row and nothing else. With no cars the loop does not run and
        // the shape is (0, 28).
        for (std::size_t i = 0; i < r.car_count(); ++i) state_row(r.state(i), out.mutable_data(i, 0));
        return out;
      }, "Every car's state as a row of 28 values in the trajectory hash's order, shape (n, 28).")
      .def("scan", [](Race& r, std::size_t i) {
        const auto s = r.scan(i);
        py::array_t<double> out(static_cast<py::ssize_t>(s.size()));
        // The ranges are copied into an array that Python owns, so the result stays as it is while
        // the race steps on.
        std::copy(s.begin(), s.end(), out.mutable_data());
        return out;
      }, py::arg("i"), "Car i's range scan of the current world [m].")
      .def("observe", [](Race& r) {
        // Gathers in one pass what policies need, so Python makes a single call per step instead
        // of one per car and quantity. Row i means car i in every array.
        const auto n = static_cast<py::ssize_t>(r.car_count());
        const auto beams = static_cast<py::ssize_t>(r.beams());
        // With beams at 0 the scan array has shape (n, 0): the key is still there and its row
        // count still matches the others.
        py::array_t<double> state({n, py::ssize_t{28}}), scan({n, beams});
        py::array_t<double> s(n), d(n), progress(n);
        py::array_t<std::int64_t> laps(n);
        py::array_t<std::int8_t> status(n);
        for (py::ssize_t i = 0; i < n; ++i) {
          // numpy's indices are signed and the race's are unsigned, so the loop keeps both forms;
          // i is never negative, and the cast loses nothing.
          const auto k = static_cast<std::size_t>(i);
          const CarRecord& c = r.car(k);
          state_row(r.state(k), state.mutable_data(i, 0));
          const auto sc = r.scan(k);
          // Without a sensor the scan array has no columns to index.
          if (beams > 0) std::copy(sc.begin(), sc.end(), scan.mutable_data(i, 0));
          s.mutable_at(i) = c.s;
          d.mutable_at(i) = c.d;
          progress.mutable_at(i) = c.progress;
          laps.mutable_at(i) = c.laps;
          // The status is stored as the enum's number in one byte, which keeps the array numeric.
          // Code that compares it depends on the order of CarStatus, and each value must fit in
          // int8.
          status.mutable_at(i) = static_cast<std::int8_t>(c.status);
        }
        // The two scalars, time and step, hold for the whole race; the other entries have one row
        // per car.
        py::dict out;
        out["time"] = r.time();
        out["step"] = r.step_count();
        out["state"] = state;
        out["s"] = s;
        out["d"] = d;
        out["progress"] = progress;
        out["scan"] = scan;
        out["laps"] = laps;
        out["status"] = status;
        return out;
      }, "The world every car's policy sees at this step boundary, as arrays (one row per car).")
      .def("car", [](const Race& r, std::size_t i) {
        // A dict for reading one car's record in full, with text in place of enum numbers. It is a
        // snapshot: later steps do not update it.
        const CarRecord& c = r.car(i);
        py::dict out;
        out["name"] = c.name;
        out["tier"] = to_string(c.tier);
        out["status"] = status_text(c.status);
        out["laps"] = c.laps;
        out["s"] = c.s;
        out["d"] = c.d;
        out["progress"] = c.progress;
        // A negative time marks an event that has not happened and becomes None, so -1.0 gives
        // None while 0.0 stays a real time. Wrapping none in py::object gives both sides of the
        // conditional a common type; without it the expression would not compile.
        out["start_time"] = c.start_time < 0.0 ? py::object(py::none()) : py::float_(c.start_time);
        out["finish_time"] = c.finish_time < 0.0 ? py::object(py::none()) : py::float_(c.finish_time);
        out["lap_times"] = c.lap_times;
        out["lap_steps"] = c.lap_steps;
        // No contact gives None instead of a dict with empty fields, so Python can simply test the
        // entry for truth.
        if (c.contact == ContactKind::kNone) {
          out["contact"] = py::none();
        } else {
          py::dict k;
          k["kind"] = contact_text(c.contact);
          // A negative index means no other car was involved. The test is for below zero, so car 0
          // is still reported as 0.
          k["other"] = c.contact_other < 0 ? py::object(py::none()) : py::int_(c.contact_other);
          k["step"] = c.contact_step;
          k["time"] = c.contact_time;
          out["contact"] = k;
        }
        return out;
      }, py::arg("i"), "What the race recorded of car i.")
      .def("footprint", [](const Race& r, std::size_t i) {
        const auto q = r.footprint(i);
        py::array_t<double> out({py::ssize_t{4}, py::ssize_t{2}});
        // The corners are written in the order the race gives them, which goes round the car, so
        // joining neighbours and closing the loop draws the outline.
        for (int k = 0; k < 4; ++k) {
          out.mutable_at(k, 0) = q[k].x;
          out.mutable_at(k, 1) = q[k].y;
        }
        return out;
      }, py::arg("i"), "Corners front-left, front-right, rear-right, rear-left [m].")
      .def("trajectory_hash", &Race::trajectory_hash)
      .def("agent_trajectory_hash", &Race::agent_trajectory_hash, py::arg("i"))
      .def("manifest", &Race::manifest)
      .def("input_log_digest", &Race::input_log_digest,
           "16 hex digits over the input log, every entry's steer_cmd then accel_cmd.")
      .def("input_log", [](const Race& r) {
        // Restores the step and car axes of a flat log. With 3 cars and 12 entries, n is 3 and
        // steps is 4, so the shape is (4, 3, 2), and entry 5 is step 1, car 2.
        const auto& log = r.input_log();
        // At least 1, so that a race without cars does not divide by zero; an empty log then gives
        // the shape (0, 0, 2).
        const auto n = static_cast<py::ssize_t>(std::max<std::size_t>(r.car_count(), 1));
        const auto steps = static_cast<py::ssize_t>(log.size()) / n;
        py::array_t<double> out({steps, static_cast<py::ssize_t>(r.car_count()), py::ssize_t{2}});
        double* p = out.mutable_data();
        // Writes 2 * log.size() doubles through a bare pointer without bounds checks. This fits
        // only while the log holds whole steps, one entry per car.
        for (std::size_t k = 0; k < log.size(); ++k) {
          p[2 * k] = log[k].steer_cmd;
          p[2 * k + 1] = log[k].accel_cmd;
        }
        return out;
      }, "Inputs every car received, shape (steps, cars, 2).");

  m.def("step_races",
        [](const std::vector<Race*>& races, const std::vector<Array>& actions, std::uint64_t n) {
          // The two lists are paired by position, and this check is what makes actions[k] valid in
          // the loop below.
          if (actions.size() != races.size()) {
            throw std::invalid_argument("korvo_world: expected one action array per race");
          }
          // pybind11 passes None in the list as a null pointer. This loop has to run before the
          // next one, which calls car_count() on each race.
          for (const Race* r : races) {
            if (r == nullptr) throw std::invalid_argument("korvo_world: races must not be None");
          }
          // owned holds the inputs and spans only points into them, so owned must stay alive and
          // unchanged until step_races returns.
          std::vector<std::vector<DriveInput>> owned;
          std::vector<std::span<const DriveInput>> spans;
          owned.reserve(races.size());
          for (std::size_t k = 0; k < races.size(); ++k) {
            // All arrays are converted before any race is stepped. If the last one has a bad
            // shape, the exception leaves every race as it was.
            owned.push_back(to_inputs(actions[k], races[k]->car_count(), "actions"));
            spans.emplace_back(owned.back());
          }
          // Inside this lambda the name is the C++ function from korvo::world, not the Python
          // binding being defined. Races may differ in car count, since each has its own span.
          step_races(races, spans, n, check_signals);
        },
        py::arg("races"), py::arg("actions"), py::arg("n") = 1,
        "Set each race's actions and step every race up to n steps, in one call.");
}

}  // namespace

// Runs once, on first import, and the name must match the extension module's file name. The steps
// depend on each other: the shared records come first, then tracks, then races, whose constructor
// takes a Track.
PYBIND11_MODULE(_world, m) {
  // The race's records (VehicleParams, VehicleState, Tier, RunManifest) are
  // registered by _korvo; importing it first makes them convertible here.
  py::module_::import("_korvo");
  m.doc() = "The race world of korvo: tracks, range scans, races. Import korvo instead.";
  define_track(m);
  define_race(m);
  // Called after both define functions, when the module already holds its classes.
  korvo::bindings::refuse_bare_new(m);
  // The package's Race subclasses the bound one.
  m.def("_seal_subclass", &korvo::bindings::seal_subclass, py::arg("subclass"),
        "Let a Python subclass of a bound class be called while its __new__ refuses.");
}
