// korvo._world: races (korvo/world/race.hpp). Bulk results come back as numpy
// arrays, one per quantity, never one Python object per car per step. Stepping,
// replaying and scanning run without the interpreter lock, the race in use
// meanwhile.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "korvo/world/race.hpp"
#include "plumbing.hpp"
#include "world_bindings.hpp"

namespace korvo::bindings {

using namespace korvo::world;

namespace {

const char* status_text(CarStatus s) {
  // Without a default case, a compiler can warn when a new CarStatus has no text here.
  switch (s) {
    case CarStatus::kRacing:
      return "racing";
    case CarStatus::kFinished:
      return "finished";
    case CarStatus::kOut:
      return "out";
  }
  // Reached when the value matches none of the enumerators, which a C++ enum can hold after a
  // cast.
  return "unknown";
}

const char* contact_text(ContactKind k) {
  // car_record leaves out the contact dict for kNone, so the "none" text does not appear in its
  // result.
  switch (k) {
    case ContactKind::kNone:
      return "none";
    case ContactKind::kEdge:
      return "edge";
    case ContactKind::kCar:
      return "car";
  }
  return "unknown";
}

std::vector<DriveInput> to_inputs(const Array& a, std::size_t cars, const char* what) {
  // Two layouts pass: (rows, 2) and (steps, cars, 2). For example (4, 2) and (10, 4, 2) are
  // accepted, while (8,) and (4, 3) are refused. Each ndim test guards the shape call after it,
  // which throws for an axis the array does not have.
  const bool shaped = (a.ndim() == 2 && a.shape(1) == 2) || (a.ndim() == 3 && a.shape(2) == 2);
  if (!shaped) {
    throw std::invalid_argument(
        std::string("korvo_world: ") + what +
        " must be an array of (steer_cmd, accel_cmd) pairs, shape (..., 2)");
  }
  // A log with the wrong number of cars would otherwise flatten without complaint and hand
  // commands to the wrong cars. A 2-D array has no car axis to compare, so its row count is not
  // judged here.
  if (a.ndim() == 3 && static_cast<std::size_t>(a.shape(1)) != cars) {
    throw std::invalid_argument(std::string("korvo_world: ") + what + " has " +
                                std::to_string(a.shape(1)) + " cars per step, the race has " +
                                std::to_string(cars));
  }
  // Steps and cars collapse into one list, car by car within each step. Shape (10, 4, 2) has 80
  // numbers and gives 40 inputs; input 9 is car 1 of step 2, since 9 = 2 * 4 + 1. An array without
  // rows gives an empty list.
  const std::size_t n = static_cast<std::size_t>(a.size() / 2);
  std::vector<DriveInput> out(n);
  const double* p = a.data();
  // Pairs are read straight from memory, which relies on Array holding packed doubles in row
  // order.
  for (std::size_t k = 0; k < n; ++k) out[k] = DriveInput{p[2 * k], p[2 * k + 1]};
  return out;
}

// The 28 doubles of a state in the order the trajectory hash absorbs them.
void state_row(const VehicleState& s, double* row) {
  // The copy below takes the struct as 28 doubles in a row. The check catches an added or removed
  // field but not a reordering, which would silently change the meaning of the columns in states
  // and observe.
  static_assert(sizeof(VehicleState) == 28 * sizeof(double));
  std::memcpy(row, &s, sizeof(VehicleState));
}

// What the race recorded of car i, as plain data.
py::dict car_record(const Race& r, std::size_t i) {
  const CarRecord& c = r.car(i);
  py::dict out;
  out["name"] = c.name;
  out["tier"] = to_string(c.tier);
  out["status"] = status_text(c.status);
  out["laps"] = c.laps;
  out["s"] = c.s;
  out["d"] = c.d;
  out["progress"] = c.progress;
  // A negative time stands for "not yet" and becomes None, while 0.0 is kept as a real time. The
  // explicit py::object gives both arms of the conditional a common type.
  out["start_time"] = c.start_time < 0.0 ? py::object(py::none()) : py::float_(c.start_time);
  out["finish_time"] = c.finish_time < 0.0 ? py::object(py::none()) : py::float_(c.finish_time);
  out["lap_times"] = c.lap_times;
  out["lap_steps"] = c.lap_steps;
  // The key is present in either case, so Python code can test record["contact"] for None without
  // checking whether it exists.
  if (c.contact == ContactKind::kNone) {
    out["contact"] = py::none();
  } else {
    py::dict k;
    k["kind"] = contact_text(c.contact);
    // Car indices start at 0, so a negative index marks a contact without another car, and 0 still
    // names the first car.
    k["other"] = c.contact_other < 0 ? py::object(py::none()) : py::int_(c.contact_other);
    k["step"] = c.contact_step;
    k["time"] = c.contact_time;
    out["contact"] = k;
  }
  // Retirement has its own flag and is reported separately from status and contact.
  if (c.retired) {
    py::dict k;
    k["reason"] = c.retire_reason;
    k["step"] = c.retire_step;
    k["time"] = c.retire_time;
    out["retired"] = k;
  } else {
    out["retired"] = py::none();
  }
  return out;
}

// Runs work(race, check) without the interpreter lock, the race in use
// meanwhile and its cars spread over `threads` threads; check is the Ctrl-C
// check for step boundaries.
template <class Work>
decltype(auto) unlocked(const py::object& self, const py::object& threads, Work&& work) {
  // The reference is taken while the lock is held and before the race is marked in use; work then
  // receives this reference and has no need of the Python object.
  Race& race = self.cast<Race&>();
  // The object lives until without_lock has returned, so the thread set-up covers all of work. Its
  // thread count comes from a Python object and is therefore read before the lock is released.
  const sim::ScopedParallel lent(race, parallel_for(thread_count(threads)));
  const Interrupt check = unlocked_signal_check();
  // decltype(auto) passes on whatever work returns, so one helper serves step, which returns a
  // count, and replay, whose lambda returns nothing.
  return without_lock({self}, [&]() -> decltype(auto) { return work(race, check); });
}

// A new list of an iterable's items, or TypeError naming the argument.
py::list as_list(const py::handle& items, const char* name, const char* what) {
  // Testing here gives a message that names the argument, where the list conversion would raise a
  // general one. A string is iterable and passes; as races, "ab" is then refused by RaceList at
  // index 0.
  if (!py::isinstance<py::iterable>(items)) {
    throw py::type_error(std::string(name) + " must be an iterable of " + what + ", got " +
                         type_name(items));
  }
  return py::list(py::reinterpret_borrow<py::object>(items));
}

// step_races: every race and its actions, checked and converted with the lock
// held.
struct RaceBatch : RaceList {
  // Holds the converted inputs that the spans in actions point into. The inner vectors must not be
  // resized, and a copied batch would have spans that still point into the original.
  std::vector<std::vector<DriveInput>> owned;
  std::vector<std::span<const DriveInput>> actions;

  // The base constructor runs first, so the races are already checked and their car counts can be
  // used for the actions below.
  RaceBatch(const py::handle& race_items, const py::handle& action_items) : RaceList(race_items) {
    const py::list acts = as_list(action_items, "actions", "action arrays");
    // Actions are matched to races by position, so a missing or extra array would leave the
    // pairing undefined.
    if (acts.size() != objects.size()) {
      throw std::invalid_argument("korvo_world: expected one action array per race");
    }
    owned.reserve(objects.size());
    for (std::size_t k = 0; k < objects.size(); ++k) {
      // ensure returns an empty object and clears the Python error when the conversion fails, so
      // the failure has to be tested for below and can be reported with the race's index.
      const Array a = Array::ensure(acts[k]);
      // The text is passed on as the name of the argument, so a bad shape in the second entry
      // reads "korvo_world: race 1: actions must be an array of ...".
      const std::string what = "race " + std::to_string(k) + ": actions";
      if (!a) {
        throw py::type_error("korvo_world: " + what + " must be an array of numbers, got " +
                             type_name(acts[k]));
      }
      // Each array is checked against its own race's car count, so races of different sizes can
      // share a call.
      owned.push_back(to_inputs(a, races[k]->car_count(), what.c_str()));
      // The span is made after the push, from the stored vector, because the temporary that
      // to_inputs returned is gone by then.
      actions.emplace_back(owned.back());
    }
  }
};

}  // namespace

// Fills races and handles in the order of objects, so index k means the same race in all three. An
// empty iterable gives an empty list and no error.
RaceList::RaceList(const py::handle& items) : objects(as_list(items, "races", "korvo.Race")) {
  for (std::size_t k = 0; k < objects.size(); ++k) {
    const py::handle item = objects[k];
    // None gets its own test because isinstance is false for it too, and it would otherwise raise
    // the TypeError below instead of a ValueError.
    if (item.is_none()) throw std::invalid_argument("korvo_world: races must not be None");
    // Instances of Python subclasses pass as well, which the package's own Race needs.
    if (!py::isinstance<Race>(item)) {
      throw py::type_error("races must be korvo.Race objects, got " + type_name(item) +
                           " at index " + std::to_string(k));
    }
    races.push_back(&item.cast<Race&>());
    handles.push_back(item);
  }
}

// The order of registration matters: pybind11 converts default arguments to Python objects when a
// function is defined. RaceConfig therefore comes before Race, whose constructor defaults to one,
// and the module imports _korvo beforehand for the Tier and VehicleParams defaults of add_car.
void define_race(py::module_& m) {
  // A race takes its configuration by value and its config property returns a copy, so editing a
  // RaceConfig afterwards does not change a race already built from it.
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

  py::class_<Race>(m, "Race", R"(Cars on a track, driven by actions set from outside.

After every step the race projects each car onto the centre line, counts laps
and detects contacts. A contact puts the car out: it stops dead and stays on
the track as an obstacle. A car that completes the lap target leaves the track.)")
      .def(py::init<Track, RaceConfig>(), py::arg("track"), py::arg("config") = RaceConfig{})
      .def(
          "add_car",
          [](Race& r, std::string name, Tier tier, const VehicleParams& params) {
            return r.add_car(std::move(name), tier, params);
          },
          py::arg("name"), py::arg("tier") = Tier::L1_Bicycle, py::arg("params") = VehicleParams{})
      .def(
          "set_actions",
          [](Race& r, const Array& a) { r.set_actions(to_inputs(a, r.car_count(), "actions")); },
          py::arg("actions"),
          "One (steer_cmd [rad], accel_cmd [m/s^2]) row per car, held until replaced.")
      .def(
          "actions",
          [](const Race& r) {
            // The result is a new array filled from the held actions. Writing to it does not steer
            // any car; set_actions does that.
            py::array_t<double> out({static_cast<py::ssize_t>(r.car_count()), py::ssize_t{2}});
            for (std::size_t i = 0; i < r.car_count(); ++i) {
              out.mutable_at(i, 0) = r.actions()[i].steer_cmd;
              out.mutable_at(i, 1) = r.actions()[i].accel_cmd;
            }
            return out;
          },
          "The actions held for the next step, shape (n, 2).")
      .def(
          "step",
          [](const py::object& self, const py::object& n_obj, const py::object& threads) {
            // n is converted from its Python object here, with the lock held, and the lambda
            // captures the plain number.
            const std::uint64_t n = step_count(n_obj, "n");
            return unlocked(self, threads,
                            [n](Race& r, const Interrupt& check) { return r.step(n, check); });
          },
          py::arg("n") = 1, py::kw_only(), py::arg("threads") = 1,
          "Up to n steps; fewer when the race ends. Returns the steps taken. threads: the cars' "
          "models spread over this many threads within each step (None: one per core); the "
          "result is the same for every number.")
      .def(
          "reset",
          [](Race& r, std::optional<std::uint64_t> master_seed) {
            // The test is for presence, so a master seed of 0 is used as a seed and not mistaken
            // for None.
            if (master_seed) {
              r.reset(*master_seed);
            } else {
              r.reset();
            }
          },
          py::arg("master_seed") = py::none(),
          "Back to the grid at step 0; with a master seed, new car streams and grid jitter.")
      .def(
          "replay",
          [](const py::object& self, const Array& log, const py::object& threads) {
            // The log is copied into C++ memory before the lock is released, so the replay does
            // not read the numpy array while other Python threads may write to it.
            const std::vector<DriveInput> inputs =
                to_inputs(log, self.cast<const Race&>().car_count(), "log");
            // Capturing inputs by reference is enough because unlocked returns after the replay
            // has ended.
            unlocked(self, threads,
                     [&](Race& r, const Interrupt& check) { r.replay(inputs, check); });
          },
          py::arg("log"), py::kw_only(), py::arg("threads") = 1,
          "Re-run from an input log of shape (steps, cars, 2), without policies.")
      .def_property_readonly("over", &Race::over)
      .def_property_readonly("car_count", &Race::car_count)
      .def_property_readonly("step_count", &Race::step_count)
      .def_property_readonly("time", &Race::time, "race time [s]")
      .def_property_readonly("beams", &Race::beams)
      .def_property_readonly("setup_digest", &Race::setup_digest)
      // The track lives inside the race: the returned view keeps the race alive.
      .def_property_readonly("track", &Race::track, py::return_value_policy::reference_internal)
      .def_property_readonly("config", &Race::config, py::return_value_policy::copy)
      .def(
          "state", [](const Race& r, std::size_t i) { return r.state(i); }, py::arg("i"),
          "A copy of car i's state.")
      .def(
          "states",
          [](const Race& r) {
            // Each row is a copy of one car's state, with car 2 starting at element 56. With no
            // cars the shape is (0, 28) and the loop does not run.
            py::array_t<double> out({static_cast<py::ssize_t>(r.car_count()), py::ssize_t{28}});
            for (std::size_t i = 0; i < r.car_count(); ++i)
              state_row(r.state(i), out.mutable_data(i, 0));
            return out;
          },
          "Every car's state as a row of 28 values in the trajectory hash's order, shape (n, 28).")
      .def(
          "scan",
          [](const py::object& self, std::size_t i) {
            const auto s =
                unlocked(self, py::int_(1), [i](Race& r, const Interrupt&) { return r.scan(i); });
            // The numpy array is created after unlocked has returned, because allocating a Python
            // object needs the lock. Its length comes from the scan itself.
            py::array_t<double> out(static_cast<py::ssize_t>(s.size()));
            std::copy(s.begin(), s.end(), out.mutable_data());
            return out;
          },
          py::arg("i"), "Car i's range scan of the current world [m].")
      .def(
          "observe",
          [](const py::object& self, const py::object& threads) {
            // The costly part, the scans, runs first without the lock and spread over the threads.
            // What follows builds Python objects and so stays on this thread with the lock held.
            unlocked(self, threads, [](Race& r, const Interrupt&) { r.update_scans(); });
            Race& r = self.cast<Race&>();
            const auto n = static_cast<py::ssize_t>(r.car_count());
            const auto beams = static_cast<py::ssize_t>(r.beams());
            // Row i belongs to car i in each of these arrays. With 3 cars and 16 beams, state is
            // (3, 28), scan is (3, 16) and the others have length 3.
            py::array_t<double> state({n, py::ssize_t{28}}), scan({n, beams});
            py::array_t<double> s(n), d(n), progress(n);
            py::array_t<std::int64_t> laps(n);
            py::array_t<std::int8_t> status(n);
            for (py::ssize_t i = 0; i < n; ++i) {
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
              // CarStatus needs an explicit cast to become a number; the values have to stay
              // within int8 for the code to survive it.
              status.mutable_at(i) = static_cast<std::int8_t>(c.status);
            }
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
          },
          py::kw_only(), py::arg("threads") = 1,
          "The world every car's policy sees at this step boundary, as arrays (one row per car). "
          "threads: the cars' scans spread over this many threads (None: one per core).")
      .def(
          "footprint",
          [](const Race& r, std::size_t i) {
            const auto q = r.footprint(i);
            py::array_t<double> out({py::ssize_t{4}, py::ssize_t{2}});
            for (int k = 0; k < 4; ++k) {
              out.mutable_at(k, 0) = q[k].x;
              out.mutable_at(k, 1) = q[k].y;
            }
            return out;
          },
          py::arg("i"), "Corners front-left, front-right, rear-right, rear-left [m].")
      .def("trajectory_hash", &Race::trajectory_hash)
      .def("agent_trajectory_hash", &Race::agent_trajectory_hash, py::arg("i"))
      .def("input_log_digest", &Race::input_log_digest,
           "16 hex digits over the input log, every entry's steer_cmd then accel_cmd.")
      .def(
          "input_log",
          [](const Race& r) {
            const auto& log = r.input_log();
            // The log is flat, with one entry per car per step. Taking at least 1 avoids a
            // division by zero for a race without cars: 40 entries and 4 cars give 10 steps, an
            // empty log and no cars give 0.
            const auto n = static_cast<py::ssize_t>(std::max<std::size_t>(r.car_count(), 1));
            const auto steps = static_cast<py::ssize_t>(log.size()) / n;
            // The shape uses the real car count and not the divisor n, so a race without cars
            // yields (0, 0, 2).
            py::array_t<double> out(
                {steps, static_cast<py::ssize_t>(r.car_count()), py::ssize_t{2}});
            double* p = out.mutable_data();
            for (std::size_t k = 0; k < log.size(); ++k) {
              // This is the inverse of to_inputs: entry 9 goes to elements 18 and 19, which for 4
              // cars is step 2, car 1. Both must keep the same order for an input log to be
              // accepted by replay with each command at its own car.
              p[2 * k] = log[k].steer_cmd;
              p[2 * k + 1] = log[k].accel_cmd;
            }
            return out;
          },
          "Inputs every car received, shape (steps, cars, 2).");

  // What replaying and saving a race needs: a car's record and parameters,
  // stepping by logged rows, retiring a car, and the manifest with a note.
  auto race = py::reinterpret_borrow<py::class_<Race>>(m.attr("Race"));
  // car_record is a free function, but its first parameter is the race, so pybind11 can bind it as
  // a method.
  race.def("car", &car_record, py::arg("i"), "What the race recorded of car i.")
      .def(
          "params", [](const Race& r, std::size_t i) { return r.params(i); }, py::arg("i"),
          "A copy of the parameters car i races with.")
      .def(
          "step_inputs",
          [](const py::object& self, const Array& inputs) {
            // As in replay, the rows are converted and their car count checked before the race is
            // marked in use.
            const std::vector<DriveInput> rows =
                to_inputs(inputs, self.cast<const Race&>().car_count(), "inputs");
            // There is no threads argument here, so the cars' work stays on one thread; the lambda
            // passes on the number of steps taken.
            return unlocked(self, py::int_(1), [&](Race& r, const Interrupt& check) {
              return r.step_inputs(rows, check);
            });
          },
          py::arg("inputs"),
          "Step on once per row of inputs, shape (steps, cars, 2), as if each row were set with "
          "set_actions before its step; stops early when the race is over. Returns the steps "
          "taken.")
      .def("retire", &Race::retire, py::arg("i"), py::arg("reason"),
           "Take racing car i out of the race at this step boundary: it stops dead, leaves the "
           "track (neither sensed nor hit) and receives zero commands from then on.")
      .def("manifest", &Race::manifest, py::arg("note") = "",
           "The run manifest; a non-empty note is appended to its schema_version after a space.");

  m.def(
      "step_races",
      [](const py::object& races, const py::object& actions, const py::object& n_obj,
         const py::object& threads, bool scan) {
        const std::uint64_t n = step_count(n_obj, "n");
        // Building the batch performs the checks on races and actions, and an error leaves this
        // function before step_races has touched a race.
        const RaceBatch batch(races, actions);
        const sim::Parallel parallel = parallel_for(thread_count(threads));
        const Interrupt check = unlocked_signal_check();
        // Stepping and scanning share one unlocked stretch, so no other thread can use the races
        // between the two.
        without_lock(batch.handles, [&] {
          step_races(batch.races, batch.actions, n, check, parallel);
          // The scans follow the steps because they describe the world the cars have just reached;
          // before them they would show the old one. A later observe brings the scans up to date
          // itself when this is left out.
          if (scan) scan_races(batch.races, parallel);
        });
      },
      py::arg("races"), py::arg("actions"), py::arg("n") = 1, py::kw_only(), py::arg("threads") = 1,
      py::arg("scan") = false,
      R"(Set each race's actions and step every race up to n steps, in one call.

Every race's actions are checked before any race's change. threads: the races
split over this many threads (None: one per core), or, with fewer races than
threads, each race's cars; the result is the same for every number. scan: also
bring every car's range scan up to date for the new step, over the same
threads. Runs without the interpreter lock; meanwhile the races are refused to
other threads.)");
}

}  // namespace korvo::bindings
