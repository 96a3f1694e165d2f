// korvo._world: the race world (tracks, range scans, races) for the korvo
// package. Thin wrappers over korvo_world.
#include <pybind11/pybind11.h>

#include "bare_new.hpp"
#include "plumbing.hpp"
#include "world_bindings.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_world, m) {
  // The race's records (VehicleParams, VehicleState, Tier, RunManifest) are
  // registered by _korvo; importing it first makes them convertible here.
  py::module_::import("_korvo");
  m.doc() = "The race world of korvo: tracks, range scans, races. Import korvo instead.";
  korvo::bindings::define_track(m);
  korvo::bindings::define_race(m);
  korvo::bindings::define_episodes(m);
  korvo::bindings::refuse_bare_new(m);
  // The package's Race subclasses the bound one.
  m.def("_seal_subclass", &korvo::bindings::seal_subclass, py::arg("subclass"),
        "Let a Python subclass of a bound class be called while its __new__ refuses.");
}
