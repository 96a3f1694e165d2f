// korvo._world: tracks and range scans (korvo/world/track.hpp).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "korvo/world/track.hpp"
#include "plumbing.hpp"
#include "world_bindings.hpp"

namespace korvo::bindings {

using namespace korvo::world;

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
        for (std::size_t i = 0; i < p.beams(); ++i) out.mutable_at(i) = p.angle(i);
        return out;
      }, "Beam angles relative to yaw [rad].");

  py::class_<Track>(m, "Track", R"(A closed centre line with a width to each side.

Load one with korvo.Track.load(path_or_name). Positions in metres, angles in
radians counter-clockwise; d is positive to the left of the direction of travel.)")
      .def_static("load_file", &Track::load, py::arg("path"), py::arg("name") = "",
                  "Read a CSV file with the columns x_m, y_m, w_tr_right_m, w_tr_left_m.")
      .def_static(
          "from_points",
          [](const Array& x, const Array& y, const Array& w_right, const Array& w_left,
             std::string name) {
            if (x.ndim() != 1 || y.ndim() != 1 || w_right.ndim() != 1 || w_left.ndim() != 1 ||
                y.size() != x.size() || w_right.size() != x.size() || w_left.size() != x.size()) {
              throw std::invalid_argument(
                  "korvo_world: x, y, w_right and w_left must be one-dimensional and of equal length");
            }
            std::vector<TrackPoint> pts(static_cast<std::size_t>(x.size()));
            for (std::size_t i = 0; i < pts.size(); ++i) {
              pts[i] = TrackPoint{x.at(i), y.at(i), w_right.at(i), w_left.at(i)};
            }
            return Track(std::move(pts), std::move(name));
          },
          py::arg("x"), py::arg("y"), py::arg("w_right"), py::arg("w_left"),
          py::arg("name") = "track", "A track from arrays of centre-line points and widths [m].")
      .def_property_readonly("name", &Track::name)
      .def_property_readonly("length", &Track::length, "Length of the centre line [m].")
      .def_property_readonly("digest", &Track::digest,
                             "16 hex digits over every point's position and widths.")
      .def_property_readonly("points", [](const Track& t) {
        py::array_t<double> out({static_cast<py::ssize_t>(t.size()), py::ssize_t{4}});
        for (std::size_t i = 0; i < t.size(); ++i) {
          const TrackPoint& p = t.points()[i];
          out.mutable_at(i, 0) = p.x;
          out.mutable_at(i, 1) = p.y;
          out.mutable_at(i, 2) = p.w_right;
          out.mutable_at(i, 3) = p.w_left;
        }
        return out;
      }, "Rows of (x_m, y_m, w_tr_right_m, w_tr_left_m), shape (n, 4).")
      .def_property_readonly("left_edge", [](const Track& t) {
        py::array_t<double> out({static_cast<py::ssize_t>(t.size()), py::ssize_t{2}});
        for (std::size_t i = 0; i < t.size(); ++i) {
          out.mutable_at(i, 0) = t.left_edge(i).x;
          out.mutable_at(i, 1) = t.left_edge(i).y;
        }
        return out;
      }, "Left edge points, shape (n, 2) [m].")
      .def_property_readonly("right_edge", [](const Track& t) {
        py::array_t<double> out({static_cast<py::ssize_t>(t.size()), py::ssize_t{2}});
        for (std::size_t i = 0; i < t.size(); ++i) {
          out.mutable_at(i, 0) = t.right_edge(i).x;
          out.mutable_at(i, 1) = t.right_edge(i).y;
        }
        return out;
      }, "Right edge points, shape (n, 2) [m].")
      .def("project", [](const Track& t, double x, double y) {
        const TrackPosition p = t.project(x, y);
        return py::make_tuple(p.s, p.d);
      }, py::arg("x"), py::arg("y"),
           "(s, d): arc length of the nearest centre-line point in [0, length) and the signed "
           "lateral offset, positive left [m].")
      .def("contains", &Track::contains, py::arg("x"), py::arg("y"),
           "Whether the point lies on the track, between its edges.")
      .def("point_at", [](const Track& t, double s, double d) {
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
             const ScanPattern pattern(beams, fov, max_range);
             py::array_t<double> out(static_cast<py::ssize_t>(beams));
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

}  // namespace korvo::bindings
