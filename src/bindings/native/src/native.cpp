// korvo._native: the array side of the korvo package. Per-step work over many
// agents or states (recording a run, stepping a batch of states, one policy
// call for many agents, the input log as one block of memory) runs here in
// C++ over numpy arrays; the package's Python code composes it. The types it
// takes and returns (Simulation, VehicleModel, Rng) are those registered by
// _korvo, which the package imports first.
//
// Running a simulation (run, record_into, replay) and stepping many states
// (step_many) let go of the interpreter lock, so that other Python threads
// run meanwhile; the simulation is marked in use for the call and refused to
// every other binding until it returns. A simulation with a Python policy
// (or a batch policy) is run with the lock held throughout, as _korvo runs
// it, so that its policies may read it.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "bare_new.hpp"
#include "plumbing.hpp"

#include "korvo/sim/rng.hpp"
#include "korvo/sim/simulation.hpp"
#include "korvo/state.hpp"
#include "korvo/vehicle_model.hpp"

namespace py = pybind11;
using korvo::DriveInput;
using korvo::VehicleModel;
using korvo::VehicleState;
using korvo::bindings::check_signals;
using korvo::bindings::parallel_for;
using korvo::bindings::step_count;
using korvo::bindings::thread_count;
using korvo::bindings::type_name;
using korvo::bindings::unlocked_signal_check;
using korvo::bindings::without_lock;
using korvo::sim::Parallel;
using korvo::sim::Rng;
using korvo::sim::ScopedParallel;
using korvo::sim::Simulation;
using korvo::sim::split_range;

namespace {

// The numpy records are the C++ records byte for byte, so a row is copied
// with memcpy and an array of them is read in place.
static_assert(std::is_standard_layout_v<VehicleState> &&
              std::is_trivially_copyable_v<VehicleState>);
static_assert(std::is_standard_layout_v<DriveInput> && std::is_trivially_copyable_v<DriveInput>);
static_assert(sizeof(korvo::Vec3) == 3 * sizeof(double));
static_assert(sizeof(VehicleState) == 224 && sizeof(DriveInput) == 16);

struct Field {
  const char* name;
  std::size_t offset;
  int count;                   // elements; above 1 a sub-array
  const char* format = "<f8";  // numpy's code of one element
};

constexpr Field kStateFields[] = {
    {"pos", offsetof(VehicleState, pos), 3},
    {"yaw", offsetof(VehicleState, yaw), 1},
    {"pitch", offsetof(VehicleState, pitch), 1},
    {"roll", offsetof(VehicleState, roll), 1},
    {"vel_body", offsetof(VehicleState, vel_body), 3},
    {"rates", offsetof(VehicleState, rates), 3},
    {"omega_w", offsetof(VehicleState, omega_w), 4},
    {"steer", offsetof(VehicleState, steer), 1},
    {"steer_rate", offsetof(VehicleState, steer_rate), 1},
    {"soc", offsetof(VehicleState, soc), 1},
    {"pack_v", offsetof(VehicleState, pack_v), 1},
    {"Fz", offsetof(VehicleState, Fz), 4},
    {"alpha_lag", offsetof(VehicleState, alpha_lag), 4},
};
constexpr Field kInputFields[] = {
    {"steer_cmd", offsetof(DriveInput, steer_cmd), 1},
    {"accel_cmd", offsetof(DriveInput, accel_cmd), 1},
};

// A step's diagnostics: doubles, flags (C++ bool, one byte holding 0 or 1,
// numpy's "?") and the tier as a 32-bit integer, at the record's offsets; the
// padding after tyre_saturated and at the end is not a field.
using korvo::StepDiagnostics;
static_assert(std::is_standard_layout_v<StepDiagnostics> &&
              std::is_trivially_copyable_v<StepDiagnostics>);
static_assert(sizeof(bool) == 1 && sizeof(std::int32_t) == 4);
constexpr Field kDiagnosticsFields[] = {
    {"alpha", offsetof(StepDiagnostics, alpha), 4},
    {"kappa", offsetof(StepDiagnostics, kappa), 4},
    {"fx", offsetof(StepDiagnostics, fx), 4},
    {"fy", offsetof(StepDiagnostics, fy), 4},
    {"fz", offsetof(StepDiagnostics, fz), 4},
    {"tyre_saturated", offsetof(StepDiagnostics, tyre_saturated), 4, "?"},
    {"alpha_front", offsetof(StepDiagnostics, alpha_front), 1},
    {"alpha_rear", offsetof(StepDiagnostics, alpha_rear), 1},
    {"fy_front", offsetof(StepDiagnostics, fy_front), 1},
    {"fy_rear", offsetof(StepDiagnostics, fy_rear), 1},
    {"fz_front", offsetof(StepDiagnostics, fz_front), 1},
    {"fz_rear", offsetof(StepDiagnostics, fz_rear), 1},
    {"ax", offsetof(StepDiagnostics, ax), 1},
    {"ay", offsetof(StepDiagnostics, ay), 1},
    {"load_transfer_long", offsetof(StepDiagnostics, load_transfer_long), 1},
    {"load_transfer_lat", offsetof(StepDiagnostics, load_transfer_lat), 1},
    {"drive_torque", offsetof(StepDiagnostics, drive_torque), 1},
    {"pack_current", offsetof(StepDiagnostics, pack_current), 1},
    {"steer_saturated", offsetof(StepDiagnostics, steer_saturated), 1, "?"},
    {"accel_saturated", offsetof(StepDiagnostics, accel_saturated), 1, "?"},
    {"speed_saturated", offsetof(StepDiagnostics, speed_saturated), 1, "?"},
    {"esc_saturated", offsetof(StepDiagnostics, esc_saturated), 1, "?"},
    {"tier", offsetof(StepDiagnostics, tier), 1, "<i4"},
};

// The record's one gap, after tyre_saturated, is zeroed in the arrays so that a
// recorded run's bytes (and the files it is saved to) depend on its values only.
constexpr std::size_t kDiagnosticsGap =
    offsetof(StepDiagnostics, tyre_saturated) + sizeof(StepDiagnostics::tyre_saturated);
static_assert(offsetof(StepDiagnostics, alpha_front) >= kDiagnosticsGap &&
              offsetof(StepDiagnostics, tier) + sizeof(std::int32_t) == sizeof(StepDiagnostics));

// The 28 doubles of a state, in declaration order and without gaps: every
// field starts where the one before it ends.
constexpr bool dense(const Field* fields, std::size_t n, std::size_t size) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (fields[i].offset != end) return false;
    end += static_cast<std::size_t>(fields[i].count) * sizeof(double);
  }
  return end == size;
}
static_assert(dense(kStateFields, std::size(kStateFields), sizeof(VehicleState)));
static_assert(dense(kInputFields, std::size(kInputFields), sizeof(DriveInput)));

template <std::size_t N>
py::dtype make_dtype(const Field (&fields)[N], std::size_t itemsize) {
  py::list names, formats, offsets;
  for (const Field& f : fields) {
    names.append(f.name);
    formats.append(f.count == 1 ? std::string(f.format)
                                : "(" + std::to_string(f.count) + ",)" + f.format);
    offsets.append(f.offset);
  }
  py::dict spec;
  spec["names"] = names;
  spec["formats"] = formats;
  spec["offsets"] = offsets;
  spec["itemsize"] = itemsize;
  return py::dtype::from_args(spec);
}

// Set at import; the module lives as long as the interpreter.
py::dtype* state_dtype = nullptr;
py::dtype* input_dtype = nullptr;
py::dtype* diagnostics_dtype = nullptr;

// As Python writes a shape: "(3,)", "(3, 2)".
std::string shape_text(const py::array& a) {
  std::string out = "(";
  for (py::ssize_t d = 0; d < a.ndim(); ++d) {
    out += (d == 0 ? "" : ", ") + std::to_string(a.shape(d));
  }
  return out + (a.ndim() == 1 ? ",)" : ")");
}

std::string dtype_text(const py::array& a) {
  return py::str(a.dtype());
}

// Refuses anything but an exact array of the given record, so nothing is
// silently converted: a converted copy would be stepped or filled instead of
// the caller's array.
void require_records(const py::handle& obj, const py::dtype& dt, const char* what,
                     const char* record) {
  if (!py::isinstance<py::array>(obj)) {
    throw py::type_error(std::string(what) + " must be a numpy array of korvo." + record +
                         ", got " + type_name(obj));
  }
  const auto a = py::reinterpret_borrow<py::array>(obj);
  if (!a.dtype().equal(dt)) {
    throw py::type_error(std::string(what) + " must have dtype korvo." + record + ", got " +
                         dtype_text(a));
  }
}

// The C++ object of a _korvo instance. An object made by T.__new__(T)
// without __init__ has storage but no C++ object in it, and is refused;
// constructed objects and views (sim.model(i)) are registered instances.
template <class T>
T& constructed(const py::handle& obj, const char* what, const char* type) {
  if (!py::isinstance<T>(obj)) {
    throw py::type_error(std::string(what) + " must be a korvo." + type + ", got " +
                         type_name(obj));
  }
  if (!korvo::bindings::holds_object<T>(obj)) {
    throw py::type_error(std::string(what) + " is a korvo." + type +
                         " that was never initialised (__new__ without __init__)");
  }
  return obj.cast<T&>();
}

Simulation& simulation_of(const py::handle& obj) {
  return constructed<Simulation>(obj, "sim", "Simulation");
}

void require_writable(const py::array& a, const char* what) {
  if (!a.writeable()) throw py::value_error(std::string(what) + " must be writable");
}

// Pending Ctrl-C and other signals are looked at after about this many
// agent-steps, always between two steps.
constexpr std::size_t kSignalCheckAgentSteps = 4096;

// ---------------------------------------------------------------------------
// Running a simulation.

// Whether some agent's policy calls into Python (defined with the batch
// policies below).
bool calls_python(const Simulation& sim);

// Runs work(check) on a simulation lent this module's pool for `threads`
// threads: without the interpreter lock, the simulation in use meanwhile,
// unless a policy calls into Python, in which case the lock is held
// throughout (the policies then run as under Simulation.run). `check` is the
// Ctrl-C check that suits, for work to call at step boundaries.
template <class Work>
void run_simulation(const py::object& sim_obj, Simulation& sim, std::size_t threads, Work&& work) {
  const ScopedParallel lent(sim, parallel_for(threads));
  if (calls_python(sim)) {
    work(std::function<void()>(check_signals));
    return;
  }
  const std::function<void()> check = unlocked_signal_check();
  without_lock({sim_obj}, [&] { work(check); });
}

// Advances sim by steps steps, as Simulation.run does.
void run(const py::object& sim_obj, const py::object& steps_obj, const py::object& threads) {
  Simulation& sim = simulation_of(sim_obj);
  const std::uint64_t steps = step_count(steps_obj, "steps");
  run_simulation(sim_obj, sim, thread_count(threads), [&](const std::function<void()>& check) {
    sim.set_interrupt_check(check);
    sim.run(steps);
  });
}

void record_steps(Simulation& sim, std::size_t count, const std::function<void()>& check,
                  double* t_out, VehicleState* s_out, DriveInput* u_out, StepDiagnostics* d_out);

// ---------------------------------------------------------------------------
// Recording.

// Advances sim by count steps, writing the time, states and inputs after each
// step into row first + k of the preallocated arrays t (steps,), states
// (steps, agents) and inputs (steps, agents). Every step that was taken is
// recorded, also when a policy raises or a signal interrupts the run, which
// happens only between two steps: the caller learns how many were taken from
// the simulation's step count. diagnostics, unless None, is a (steps,
// agents) array that receives each agent's diagnostics of each step.
void record_into(const py::object& sim_obj, const py::array& t, const py::array& states,
                 const py::array& inputs, std::size_t first, std::size_t count,
                 const py::object& diagnostics, const py::object& threads) {
  Simulation& sim = simulation_of(sim_obj);
  const std::size_t thread_total = thread_count(threads);
  if (!t.dtype().equal(py::dtype::of<double>())) {
    throw py::type_error("t must be a float64 array, got " + dtype_text(t));
  }
  require_records(states, *state_dtype, "states", "state_dtype");
  require_records(inputs, *input_dtype, "inputs", "input_dtype");
  const std::size_t agents = sim.agent_count();
  const auto c_order = py::array::c_style;
  if (t.ndim() != 1 || states.ndim() != 2 || inputs.ndim() != 2 ||
      static_cast<std::size_t>(states.shape(1)) != agents || states.shape(0) != t.shape(0) ||
      inputs.shape(0) != t.shape(0) || inputs.shape(1) != states.shape(1)) {
    throw py::value_error("expected t (steps,), states and inputs (steps, " +
                          std::to_string(agents) + "), got " + shape_text(t) + ", " +
                          shape_text(states) + " and " + shape_text(inputs) +
                          "; was an agent added during the recording?");
  }
  if (!(t.flags() & c_order) || !(states.flags() & c_order) || !(inputs.flags() & c_order)) {
    throw py::value_error("t, states and inputs must be C-contiguous");
  }
  require_writable(t, "t");
  require_writable(states, "states");
  require_writable(inputs, "inputs");
  StepDiagnostics* d_out = nullptr;
  if (!diagnostics.is_none()) {
    require_records(diagnostics, *diagnostics_dtype, "diagnostics", "diagnostics_dtype");
    const auto d = py::reinterpret_borrow<py::array>(diagnostics);
    if (d.ndim() != 2 || d.shape(0) != states.shape(0) || d.shape(1) != states.shape(1)) {
      throw py::value_error("expected diagnostics " + shape_text(states) + " like states, got " +
                            shape_text(d));
    }
    if (!(d.flags() & c_order)) throw py::value_error("diagnostics must be C-contiguous");
    require_writable(d, "diagnostics");
    d_out = static_cast<StepDiagnostics*>(py::array(d).mutable_data());
  }
  if (first > static_cast<std::size_t>(t.shape(0)) ||
      count > static_cast<std::size_t>(t.shape(0)) - first) {
    throw py::value_error(std::to_string(count) + " rows from row " + std::to_string(first) +
                          " do not fit arrays of " + std::to_string(t.shape(0)) + " steps");
  }
  auto* t_out = static_cast<double*>(py::array(t).mutable_data()) + first;
  auto* s_out = static_cast<VehicleState*>(py::array(states).mutable_data()) + first * agents;
  auto* u_out = static_cast<DriveInput*>(py::array(inputs).mutable_data()) + first * agents;
  if (d_out != nullptr) d_out += first * agents;
  run_simulation(sim_obj, sim, thread_total, [&](const std::function<void()>& check) {
    record_steps(sim, count, check, t_out, s_out, u_out, d_out);
  });
}

// The loop of record_into, which may run without the interpreter lock: it
// touches the simulation and the rows of the arrays only.
void record_steps(Simulation& sim, std::size_t count, const std::function<void()>& check,
                  double* t_out, VehicleState* s_out, DriveInput* u_out, StepDiagnostics* d_out) {
  const std::size_t agents = sim.agent_count();
  std::size_t since_check = 0;
  for (std::size_t k = 0; k < count; ++k) {
    if (since_check >= kSignalCheckAgentSteps) {
      if (check) check();
      since_check = 0;
    }
    sim.advance();
    // A policy cannot add agents while the simulation advances.
    const std::vector<DriveInput>& applied = sim.last_inputs();
    t_out[k] = sim.time();
    for (std::size_t i = 0; i < agents; ++i) {
      std::memcpy(&s_out[k * agents + i], &sim.state(i), sizeof(VehicleState));
    }
    if (agents != 0) std::memcpy(&u_out[k * agents], applied.data(), agents * sizeof(DriveInput));
    if (d_out != nullptr) {
      for (std::size_t i = 0; i < agents; ++i) {
        auto* row = reinterpret_cast<unsigned char*>(&d_out[k * agents + i]);
        std::memcpy(row, &sim.diagnostics(i), sizeof(StepDiagnostics));
        std::memset(row + kDiagnosticsGap, 0,
                    offsetof(StepDiagnostics, alpha_front) - kDiagnosticsGap);
      }
    }
    since_check += std::max<std::size_t>(agents, 1);
  }
}

// The agents' current states, copied into a new (agents,) array.
py::array states(const py::object& sim_obj) {
  const Simulation& sim = simulation_of(sim_obj);
  const std::size_t agents = sim.agent_count();
  py::array out(*state_dtype, std::vector<py::ssize_t>{static_cast<py::ssize_t>(agents)});
  auto* rows = static_cast<VehicleState*>(out.mutable_data());
  for (std::size_t i = 0; i < agents; ++i) {
    std::memcpy(&rows[i], &sim.state(i), sizeof(VehicleState));
  }
  return out;
}

// ---------------------------------------------------------------------------
// The input log as an array.

// A flat array of input_dtype over the simulation's log: a copy, or, drained,
// the log's own memory handed to the array, which frees it.
py::array input_log(const py::object& sim_obj, bool drain) {
  Simulation& sim = simulation_of(sim_obj);
  if (!drain) {
    const std::vector<DriveInput>& log = sim.input_log();
    py::array out(*input_dtype, std::vector<py::ssize_t>{static_cast<py::ssize_t>(log.size())});
    if (!log.empty()) std::memcpy(out.mutable_data(), log.data(), log.size() * sizeof(DriveInput));
    return out;
  }
  auto* owned = new std::vector<DriveInput>(sim.take_input_log());
  if (owned->empty()) {
    delete owned;
    return py::array(*input_dtype, std::vector<py::ssize_t>{0});
  }
  py::capsule free_log(owned, [](void* p) { delete static_cast<std::vector<DriveInput>*>(p); });
  return py::array(*input_dtype, {static_cast<py::ssize_t>(owned->size())},
                   {static_cast<py::ssize_t>(sizeof(DriveInput))}, owned->data(), free_log);
}

// Inputs from an array of input_dtype (any shape, read in C order) or of
// floats whose last axis holds steer_cmd and accel_cmd.
std::vector<DriveInput> inputs_from_array(const py::handle& obj, const char* what) {
  if (!py::isinstance<py::array>(obj)) {
    throw py::type_error(std::string(what) + " must be a numpy array, got " + type_name(obj));
  }
  auto a = py::reinterpret_borrow<py::array>(obj);
  std::vector<DriveInput> out;
  if (a.dtype().equal(*input_dtype)) {
    const auto c = py::array::ensure(a, py::array::c_style);
    out.resize(static_cast<std::size_t>(c.size()));
    if (!out.empty()) std::memcpy(out.data(), c.data(), out.size() * sizeof(DriveInput));
    return out;
  }
  const char kind = a.dtype().kind();
  if (kind != 'f' && kind != 'i' && kind != 'u') {
    throw py::type_error(std::string(what) +
                         " must have dtype korvo.input_dtype, or be a float array whose last "
                         "axis is (steer_cmd, accel_cmd), got " +
                         dtype_text(a));
  }
  if (a.ndim() < 1 || a.shape(a.ndim() - 1) != 2) {
    throw py::value_error(std::string(what) +
                          " as a float array must have a last axis of length 2 (steer_cmd, "
                          "accel_cmd), got shape " +
                          shape_text(a));
  }
  const auto c = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(a);
  if (!c) throw py::error_already_set();
  out.resize(static_cast<std::size_t>(c.size() / 2));
  const double* v = c.data();
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = DriveInput{v[2 * i], v[2 * i + 1]};
  return out;
}

// Simulation.replay from an array, without the interpreter lock: a replay
// runs no policies.
void replay(const py::object& sim_obj, const py::handle& log, const py::object& threads) {
  Simulation& sim = simulation_of(sim_obj);
  const std::vector<DriveInput> inputs = inputs_from_array(log, "log");
  const ScopedParallel lent(sim, parallel_for(thread_count(threads)));
  const std::function<void()> check = unlocked_signal_check();
  without_lock({sim_obj}, [&] {
    sim.set_interrupt_check(check);
    sim.replay(inputs);
  });
}

// (agent count, step count) of a simulation, checked as every entry here
// checks it.
py::tuple counts(const py::object& sim_obj) {
  const Simulation& sim = simulation_of(sim_obj);
  return py::make_tuple(sim.agent_count(), sim.step_count());
}

// The steps sim.run_for(duration) would take, by the simulation's own
// rounding; ValueError for a duration run_for refuses.
std::uint64_t steps_for(const py::object& sim, double duration) {
  return simulation_of(sim).steps_for(duration);
}

// ---------------------------------------------------------------------------
// Stepping many states.

// Steps states[i] under inputs[i] for every i, in place, exactly as
// model.step(states[i], inputs[i], dt) would one at a time. Any stride;
// each state is copied out, stepped and copied back.
void step_many(const py::object& model_obj, const py::handle& states_obj,
               const py::handle& inputs_obj, double dt, const py::object& threads) {
  const VehicleModel& model = constructed<VehicleModel>(model_obj, "model", "VehicleModel");
  require_records(states_obj, *state_dtype, "states", "state_dtype");
  const auto states = py::reinterpret_borrow<py::array>(states_obj);
  if (states.ndim() != 1) {
    throw py::value_error("states must be one-dimensional (n,), got shape " + shape_text(states));
  }
  require_writable(states, "states");
  const std::vector<DriveInput> inputs = inputs_from_array(inputs_obj, "inputs");
  const auto n = static_cast<std::size_t>(states.shape(0));
  if (inputs.size() != n) {
    throw py::value_error("inputs must hold one input per state (" + std::to_string(n) + "), got " +
                          std::to_string(inputs.size()));
  }
  auto* base = static_cast<char*>(py::array(states).mutable_data());
  const py::ssize_t stride = states.strides(0);
  const Parallel parallel = parallel_for(thread_count(threads));
  const std::function<void()> check = unlocked_signal_check();
  // The model never changes, so it is not marked in use: several threads may
  // step states with one model at once.
  without_lock({}, [&] {
    // Chunks of kSignalCheckAgentSteps states, each split over the threads.
    for (std::size_t first = 0; first < n; first += kSignalCheckAgentSteps) {
      if (first != 0 && check) check();
      const std::size_t count = std::min(kSignalCheckAgentSteps, n - first);
      const std::size_t parts = parallel.parts(count);
      auto step_part = [&](std::size_t part) {
        const korvo::sim::IndexRange r = split_range(count, parts, part);
        for (std::size_t i = first + r.begin; i < first + r.end; ++i) {
          char* row = base + static_cast<py::ssize_t>(i) * stride;
          VehicleState s;
          std::memcpy(&s, row, sizeof s);
          model.step(s, inputs[i], dt, nullptr);
          std::memcpy(row, &s, sizeof s);
        }
      };
      if (parts == 1) {
        step_part(0);
      } else {
        parallel.pool->run(parts, step_part);
      }
    }
  });
}

// ---------------------------------------------------------------------------
// Batch policies: one Python call per step for a group of agents.

// What the agents of one group share. The lowest-indexed agent of the group
// makes the call for all of them when the simulation asks it for its input;
// the others, asked later in the same step, take theirs from the result.
struct BatchGroup {
  PyObject* fn = nullptr;           // owned by the BatchPolicy object; null once that is gone
  py::weakref simulation;           // the simulation the group was installed in
  std::vector<std::size_t> agents;  // ascending
  std::vector<const VehicleState*> states;
  std::vector<Rng*> rngs;
  // Handed to the callable, one per agent. Their C++ values are looked up on
  // every use: the callable may re-initialise one, which replaces its value.
  std::vector<py::object> rng_copies;
  std::vector<DriveInput> outputs;
  bool fresh = false;  // outputs belong to the step at time computed_t
  double computed_t = 0.0;

  std::size_t slot_of(std::size_t agent) const {
    const auto it = std::lower_bound(agents.begin(), agents.end(), agent);
    if (it == agents.end() || *it != agent) return agents.size();
    return static_cast<std::size_t>(it - agents.begin());
  }

  void remove(std::size_t agent) {
    const std::size_t k = slot_of(agent);
    if (k == agents.size()) return;
    const auto at = static_cast<std::ptrdiff_t>(k);
    agents.erase(agents.begin() + at);
    states.erase(states.begin() + at);
    rngs.erase(rngs.begin() + at);
    rng_copies.erase(rng_copies.begin() + at);
    fresh = false;
  }

  void call(const VehicleState& first_state, Rng& first_rng, double t);
};

[[noreturn]] void batch_misuse(const std::string& why) {
  throw std::logic_error("korvo: batch policy " + why);
}

// Converts what the callable returned into one input per agent.
void read_outputs(const py::object& result, std::vector<DriveInput>& out, std::size_t n) {
  const std::string expected = "a batch policy must return an array of shape (" +
                               std::to_string(n) + ", 2) or (" + std::to_string(n) +
                               ",) of korvo.input_dtype";
  // Anything numpy reads as an array of numbers: an array, a list of pairs.
  const py::array a = py::array::ensure(result);
  const bool records = a && a.dtype().equal(*input_dtype);
  const char kind = a ? a.dtype().kind() : 'O';
  if (!records && kind != 'f' && kind != 'i' && kind != 'u') {
    throw py::type_error(expected + ", got " + type_name(result) +
                         (py::isinstance<py::array>(result) ? " of " + dtype_text(a) : ""));
  }
  if (records ? (a.ndim() != 1 || static_cast<std::size_t>(a.shape(0)) != n)
              : (a.ndim() != 2 || static_cast<std::size_t>(a.shape(0)) != n || a.shape(1) != 2)) {
    throw py::value_error(expected + ", got shape " + shape_text(a));
  }
  out = inputs_from_array(a, "the batch policy's result");
}

// Made by the group's first agent with the state and stream the simulation
// handed it; the others' are read where they live, unchanged in this phase of
// the step, since every policy runs before any agent steps.
void BatchGroup::call(const VehicleState& first_state, Rng& first_rng, double t) {
  // Held already: a simulation with a batch policy is never run without it.
  const py::gil_scoped_acquire locked;
  fresh = false;
  if (fn == nullptr) batch_misuse("was released while its simulation still runs it");
  // The stored addresses are valid for as long as the simulation lives.
  if (simulation().is_none()) batch_misuse("outlived its simulation");
  const std::size_t n = agents.size();
  py::array batch(*state_dtype, std::vector<py::ssize_t>{static_cast<py::ssize_t>(n)});
  auto* rows = static_cast<VehicleState*>(batch.mutable_data());
  for (std::size_t k = 0; k < n; ++k) {
    std::memcpy(&rows[k], k == 0 ? &first_state : states[k], sizeof(VehicleState));
    rng_copies[k].cast<Rng&>() = k == 0 ? first_rng : *rngs[k];
  }
  py::tuple streams(n);
  for (std::size_t k = 0; k < n; ++k) streams[k] = rng_copies[k];
  // Whatever the callable drew is written back into each agent's own stream,
  // also when it raises, as for a policy of one agent.
  auto write_back = [&] {
    for (std::size_t k = 0; k < n; ++k) {
      (k == 0 ? first_rng : *rngs[k]) = rng_copies[k].cast<const Rng&>();
    }
  };
  py::object result;
  try {
    result = py::reinterpret_borrow<py::object>(fn)(batch, t, streams);
  } catch (...) {
    write_back();
    throw;
  }
  write_back();
  read_outputs(result, outputs, n);
  computed_t = t;
  fresh = true;
}

// The policy of one agent of a group.
struct BatchMember {
  std::shared_ptr<BatchGroup> group;
  std::size_t agent;

  DriveInput operator()(const VehicleState& state, double t, Rng& rng) const {
    BatchGroup& g = *group;
    const std::size_t k = g.slot_of(agent);
    if (k == g.agents.size()) batch_misuse("was called for an agent it was not installed for");
    if (k == 0) g.call(state, rng, t);
    if (!g.fresh || g.computed_t != t) batch_misuse("has no result for this step");
    return g.outputs[k];
  }
};

bool calls_python(const Simulation& sim) {
  for (std::size_t i = 0; i < sim.agent_count(); ++i) {
    const korvo::sim::Policy& p = sim.policy(i);
    if (p.target<korvo::bindings::PythonPolicy>() != nullptr ||
        p.target<BatchMember>() != nullptr) {
      return true;
    }
  }
  return false;
}

// The Python face of a group: owns the callable, and is kept alive by the
// simulation it is installed in, where the garbage collector sees it.
struct BatchPolicy {
  py::object fn;
  std::shared_ptr<BatchGroup> group;

  ~BatchPolicy() {
    if (group) group->fn = nullptr;
  }
};

void set_batch_policy(py::object sim_obj, py::object fn, py::object agents_obj) {
  Simulation& sim = simulation_of(sim_obj);
  if (!PyCallable_Check(fn.ptr())) {
    throw py::type_error("policy must be a callable (states, time, rngs) -> inputs");
  }
  std::vector<std::size_t> agents;
  if (agents_obj.is_none()) {
    for (std::size_t i = 0; i < sim.agent_count(); ++i) agents.push_back(i);
  } else {
    for (const py::handle item : agents_obj) {
      if (!PyLong_Check(item.ptr()) || PyBool_Check(item.ptr())) {
        throw py::type_error("agents must be agent indices (int), got " + type_name(item));
      }
      if (py::int_(py::reinterpret_borrow<py::object>(item)) < py::int_(0) ||
          py::int_(py::reinterpret_borrow<py::object>(item)) >= py::int_(sim.agent_count())) {
        throw std::out_of_range("korvo_sim: agent index out of range");
      }
      agents.push_back(item.cast<std::size_t>());
    }
    std::sort(agents.begin(), agents.end());
    if (std::adjacent_find(agents.begin(), agents.end()) != agents.end()) {
      throw py::value_error("agents must not repeat an index");
    }
  }
  auto group = std::make_shared<BatchGroup>();
  group->simulation = py::weakref(sim_obj);
  group->agents = agents;
  for (std::size_t i : agents) {
    group->states.push_back(&std::as_const(sim).state(i));
    group->rngs.push_back(&sim.rng(i));
    group->rng_copies.push_back(py::cast(Rng(0)));
  }
  // set_policy refuses to run while the simulation runs its policies; asked
  // first with the agents' own policies, so a refusal changes nothing.
  for (std::size_t i : agents) sim.set_policy(i, sim.policy(i));
  auto holder = std::make_unique<BatchPolicy>(BatchPolicy{fn, group});
  group->fn = fn.ptr();
  py::object handle = py::cast(std::move(holder));
  // The simulation keeps the callable alive for as long as it may run it.
  korvo::bindings::keep_alive(sim_obj, handle);
  for (std::size_t i : agents) {
    // An agent taken from another group leaves it; the rest of that group
    // carries on.
    if (const auto* old = sim.policy(i).target<BatchMember>()) old->group->remove(i);
    sim.set_policy(i, BatchMember{group, i});
  }
}

// The garbage collector sees the callable a batch policy holds; clearing it
// leaves the group without a callable, which it then refuses to call.
struct VisitBatch {
  int operator()(const BatchPolicy& p, visitproc visit, void* arg) const {
    Py_VISIT(p.fn.ptr());
    return 0;
  }
};
struct ClearBatch {
  void operator()(BatchPolicy& p) const noexcept {
    if (p.group) p.group->fn = nullptr;
    p.fn = py::object();
  }
};

}  // namespace

PYBIND11_MODULE(_native, m) {
  m.doc() = "Array operations of the korvo package over the _korvo records.";
  py::module_::import("_korvo");
  state_dtype = new py::dtype(make_dtype(kStateFields, sizeof(VehicleState)));
  input_dtype = new py::dtype(make_dtype(kInputFields, sizeof(DriveInput)));
  m.attr("state_dtype") = *state_dtype;
  m.attr("input_dtype") = *input_dtype;
  diagnostics_dtype = new py::dtype(make_dtype(kDiagnosticsFields, sizeof(StepDiagnostics)));
  m.attr("diagnostics_dtype") = *diagnostics_dtype;
  m.attr("signal_check_agent_steps") = kSignalCheckAgentSteps;

  m.def("record_into", &record_into, py::arg("sim"), py::arg("t"), py::arg("states"),
        py::arg("inputs"), py::arg("first"), py::arg("count"), py::arg("diagnostics") = py::none(),
        py::arg("threads") = 1);
  m.def("run", &run, py::arg("sim"), py::arg("steps"), py::arg("threads") = 1);
  m.def("states", &states, py::arg("sim"));
  m.def("counts", &counts, py::arg("sim"));
  m.def("steps_for", &steps_for, py::arg("sim"), py::arg("duration"));
  m.def("input_log", &input_log, py::arg("sim"), py::arg("drain") = false);
  m.def("replay", &replay, py::arg("sim"), py::arg("log"), py::arg("threads") = 1);
  m.def("step_many", &step_many, py::arg("model"), py::arg("states"), py::arg("inputs"),
        py::arg("dt"), py::arg("threads") = 1);
  py::class_<BatchPolicy>(m, "BatchPolicy",
                          korvo::bindings::gc_support<BatchPolicy, VisitBatch, ClearBatch>());
  m.def("set_batch_policy", &set_batch_policy, py::arg("sim"), py::arg("policy"),
        py::arg("agents") = py::none());
  korvo::bindings::refuse_bare_new(m);
}
