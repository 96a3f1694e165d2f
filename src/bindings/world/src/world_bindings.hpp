// Registration of korvo._world, one function per korvo_world header it exposes.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <vector>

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

// The races of a call that takes many (step_races, step_episodes), converted
// with the lock held: the list holds a reference to every item for the whole
// call, so any iterable (a generator making the races) will do. None and
// objects that are not races are refused, naming the index.
struct RaceList {
  explicit RaceList(const py::handle& items);
  py::list objects;
  std::vector<world::Race*> races;
  std::vector<py::handle> handles;  // the items, for marking them in use
};

// korvo/world/track.hpp: ScanPattern, Track.
void define_track(py::module_& m);
// korvo/world/race.hpp: RaceConfig, Race, step_races.
void define_race(py::module_& m);
// korvo/world/episode.hpp: ActionScale, EpisodeRules, EpisodeArrays, step_episodes.
void define_episodes(py::module_& m);

}  // namespace korvo::bindings
