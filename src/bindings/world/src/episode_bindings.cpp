// korvo._world: the episodes of korvo.envs (korvo/world/episode.hpp): rules,
// preallocated arrays seen from numpy without copies, and the one call that
// steps every race of a batch.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "korvo/world/episode.hpp"
#include "plumbing.hpp"
#include "world_bindings.hpp"

namespace pybind11::detail {

// step_episodes writes a batch's arrays without the interpreter lock;
// meanwhile every other binding refuses them.
template <>
struct type_caster<korvo::world::EpisodeArrays>
    : refusing_in_use_caster<korvo::world::EpisodeArrays> {};

}  // namespace pybind11::detail

namespace korvo::bindings {

using namespace korvo::world;

namespace {

// A numpy array over one of the batch's vectors; the array keeps the batch
// alive through its base object. The vectors never resize after construction.
template <class T, class Stored>
py::array view(std::vector<Stored>& v, std::vector<py::ssize_t> shape, const py::object& owner) {
  // The dtype is built from T while the memory holds Stored, so equal sizes are what keeps numpy's
  // strides in step with the vector. With a 4-byte Stored behind an 8-byte T, element 1 would be
  // read from where element 2 lies.
  static_assert(sizeof(T) == sizeof(Stored));
  // Empty strides let pybind11 derive row-major strides from the shape and T. Passing owner as the
  // base makes the array refer to v.data(); without a base pybind11 would copy the data, and later
  // steps would not show. The array is writable, which is how done and master_seeds receive values
  // from Python.
  return py::array(py::dtype::of<T>(), std::move(shape), {}, v.data(), owner);
}

}  // namespace

void define_episodes(py::module_& m) {
  py::enum_<ActionScale>(m, "ActionScale", "How an env's action maps onto a car's commands.")
      .value("physical", ActionScale::kPhysical, "[steer_cmd [rad], accel_cmd [m/s^2]] as given")
      .value("normalised", ActionScale::kNormalised,
             "[-1, 1]^2: steer times steer_max; throttle times accel_max, or decel_max below 0");

  // The rules are an argument of each step_episodes call and not part of the batch, so a change
  // made between two calls counts from the next one.
  py::class_<EpisodeRules>(m, "EpisodeRules", "What an env step is and what it earns.")
      .def(py::init<>())
      .def_readwrite("action_repeat", &EpisodeRules::action_repeat, "physics steps per env step")
      .def_readwrite("max_env_steps", &EpisodeRules::max_env_steps,
                     "env steps after which an episode is truncated")
      .def_readwrite("contact_penalty", &EpisodeRules::contact_penalty,
                     "taken from the reward in the step a car goes out")
      .def_readwrite("actions", &EpisodeRules::actions);

  // The three sizes are fixed by the constructor and read-only afterwards, since every view's
  // shape is computed from them. With 2 races of 3 cars and 16 beams, rewards has 6 entries,
  // observations has shape (6, 23) and done has 2 entries.
  py::class_<EpisodeArrays>(m, "EpisodeArrays", R"(What a batch of episodes keeps and writes.

One row per car (the races' cars in order, race by race), one entry per race
for env_steps, time, master_seeds and done. The properties are numpy arrays
over the batch's own memory: every step_episodes call writes them in place.)")
      .def(py::init<std::size_t, std::size_t, std::size_t>(), py::arg("races"),
           py::arg("cars_per_race"), py::arg("beams"))
      .def_readonly("races", &EpisodeArrays::races)
      .def_readonly("cars_per_race", &EpisodeArrays::cars_per_race)
      .def_readonly("beams", &EpisodeArrays::beams)
      // Each view keeps the batch (self) alive.
      .def_property_readonly(
          "observations",
          [](py::object self) {
            // The getters take self as a Python object because view needs it as the array's base.
            // This cast runs through the refusing caster above, so asking for a view fails while
            // step_episodes is writing the batch.
            auto& a = self.cast<EpisodeArrays&>();
            const auto rows = static_cast<py::ssize_t>(a.rows());
            // Rows lie one after another, so car r's value c is element r * row_size. With 16
            // beams a row has 23 columns: the scan in 0 to 15, velocity in 16 and 17, yaw rate in
            // 18, steer in 19, s in 20, d in 21 and heading error in 22.
            return view<double>(a.observations, {rows, static_cast<py::ssize_t>(a.row_size())},
                                self);
          },
          "(rows, beams + 7): scan, velocity (2), yaw rate, steer, s, d, heading error")
      .def_property_readonly("rewards",
                             [](py::object self) {
                               auto& a = self.cast<EpisodeArrays&>();
                               return view<double>(a.rewards, {static_cast<py::ssize_t>(a.rows())},
                                                   self);
                             })
      .def_property_readonly("terminated",
                             [](py::object self) {
                               auto& a = self.cast<EpisodeArrays&>();
                               // The vector behind a bool view cannot be a std::vector<bool>,
                               // which packs bits and has no data(). It needs elements of bool's
                               // size that hold 0 or 1.
                               return view<bool>(a.terminated, {static_cast<py::ssize_t>(a.rows())},
                                                 self);
                             })
      .def_property_readonly("truncated",
                             [](py::object self) {
                               auto& a = self.cast<EpisodeArrays&>();
                               return view<bool>(a.truncated, {static_cast<py::ssize_t>(a.rows())},
                                                 self);
                             })
      .def_property_readonly(
          "progress",
          [](py::object self) {
            auto& a = self.cast<EpisodeArrays&>();
            return view<double>(a.progress, {static_cast<py::ssize_t>(a.rows())}, self);
          },
          "[m], at the last env step boundary")
      .def_property_readonly("laps",
                             [](py::object self) {
                               auto& a = self.cast<EpisodeArrays&>();
                               return view<std::int64_t>(
                                   a.laps, {static_cast<py::ssize_t>(a.rows())}, self);
                             })
      .def_property_readonly(
          "status",
          [](py::object self) {
            auto& a = self.cast<EpisodeArrays&>();
            // These are the same numbers that Race.observe gets by casting a car's CarStatus to
            // int8, so the two status arrays can be compared directly.
            return view<std::int8_t>(a.status, {static_cast<py::ssize_t>(a.rows())}, self);
          },
          "codes of korvo.race.STATUS")
      .def_property_readonly("env_steps",
                             [](py::object self) {
                               auto& a = self.cast<EpisodeArrays&>();
                               return view<std::uint64_t>(
                                   a.env_steps, {static_cast<py::ssize_t>(a.races)}, self);
                             })
      .def_property_readonly(
          "time",
          [](py::object self) {
            auto& a = self.cast<EpisodeArrays&>();
            return view<double>(a.time, {static_cast<py::ssize_t>(a.races)}, self);
          },
          "race time [s]")
      .def_property_readonly(
          "master_seeds",
          [](py::object self) {
            auto& a = self.cast<EpisodeArrays&>();
            // Seeds are written here before the call that resets the race, at the race's index and
            // not at a car's row.
            return view<std::uint64_t>(a.master_seeds, {static_cast<py::ssize_t>(a.races)}, self);
          },
          "seed of each race's next reset")
      .def_property_readonly(
          "done",
          [](py::object self) {
            auto& a = self.cast<EpisodeArrays&>();
            // The array works in both directions, so leaving it alone between calls chains
            // episodes: if a call ends with done = [False, True], the next one steps race 0 and
            // resets race 1.
            return view<bool>(a.done, {static_cast<py::ssize_t>(a.races)}, self);
          },
          "in: races to reset instead of stepping; out: races whose episode ended");

  m.def(
      "step_episodes",
      [](const py::object& races, const Array& actions, const EpisodeRules& rules,
         const py::object& arrays, const py::object& threads) {
        const RaceList list(races);
        // ndim is tested first because asking a 1-D array for shape(1) throws an index error
        // instead of this message.
        if (actions.ndim() != 2 || actions.shape(1) != 2) {
          throw std::invalid_argument(
              "korvo_world: actions must have shape (rows, 2), one (steer, throttle) pair per "
              "car");
        }
        // The cast has to come before without_lock marks the arrays as in use, because from then
        // on the caster refuses them.
        EpisodeArrays& a = arrays.cast<EpisodeArrays&>();
        // The span borrows the array's memory and reads it as packed (steer, throttle) pairs in
        // row order: 6 rows become 12 doubles, with car 2's pair at 4 and 5.
        const std::span<const double> flat(actions.data(),
                                           static_cast<std::size_t>(actions.size()));
        // thread_count reads a Python object, so it runs while the lock is still held.
        const sim::Parallel parallel = parallel_for(thread_count(threads));
        const Interrupt check = unlocked_signal_check();
        // The batch joins the races in the list, so that one without_lock call marks everything
        // the step writes.
        std::vector<py::handle> in_use = list.handles;
        in_use.push_back(arrays);
        // The lambda touches C++ objects alone; using a Python object in here without the lock
        // would corrupt the interpreter's state.
        without_lock(in_use, [&] { step_episodes(list.races, flat, rules, a, parallel, check); });
      },
      py::arg("races"), py::arg("actions"), py::arg("rules"), py::arg("arrays"), py::kw_only(),
      py::arg("threads") = 1,
      R"(One env step of every race, written into arrays (see korvo_world's step_episodes).

A race marked in arrays.done is reset to its master seed instead; the others
take their rows of actions, step rules.action_repeat physics steps, and get
their observations, rewards, terminations and truncations. threads: the races
(or, with fewer races than threads, each race's cars) split over this many
threads, None for one per core; the results are the same for every number.
Runs without the interpreter lock; meanwhile the races and the arrays are
refused to other threads.)");

  m.def(
      "trajectory_hashes",
      [](const py::object& races, std::optional<std::size_t> car) {
        const RaceList list(races);
        // A list made with a size starts with empty slots, so the loop has to fill every index
        // before the list is returned.
        py::list out(list.races.size());
        for (std::size_t k = 0; k < list.races.size(); ++k) {
          const Race& race = *list.races[k];
          // The test asks whether a car was given, not whether its index is nonzero, so car=0
          // selects the first car and None the whole race.
          out[k] = car ? race.agent_trajectory_hash(*car) : race.trajectory_hash();
        }
        return out;
      },
      py::arg("races"), py::arg("car") = py::none(),
      "Every race's trajectory hash, or car `car`'s in every race, in one call.");
}

}  // namespace korvo::bindings
