// Registration of korvo._world, one function per korvo_world header it exposes.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "korvo/world/race.hpp"
#include "plumbing.hpp"

namespace pybind11::detail {

// Race.step, Race.replay, step_races and the scans run a race without the
// interpreter lock; meanwhile every other binding refuses it.
template <>
struct type_caster<korvo::world::Race> : refusing_in_use_caster<korvo::world::Race> {};

}  // namespace pybind11::detail

namespace korvo::bindings {

namespace py = pybind11;

// Positions, widths and actions as C-ordered doubles; any array-like converts.
using Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

// korvo/world/track.hpp: ScanPattern, Track.
void define_track(py::module_& m);
// korvo/world/race.hpp: RaceConfig, Race, step_races.
void define_race(py::module_& m);

}  // namespace korvo::bindings
