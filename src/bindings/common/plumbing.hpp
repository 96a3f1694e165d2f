// pybind11 plumbing shared by korvo's extension modules (_korvo, korvo._native,
// korvo._world): array casters, garbage-collector support, keep-alive
// bookkeeping, the Ctrl-C check, Python policies, and what calls that run
// without the interpreter lock need (objects in use, the thread pool).
//
// Every use the modules make of pybind11's private API (namespace
// pybind11::detail: instance records, the keep-alive table, type records) is
// in this header, so that a change of pybind11 touches one file. Checked
// against pybind11 3.1.0, the version pyproject.toml pins; re-check these
// helpers before moving the pin.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <unordered_set>
#include <vector>

#include "korvo/sim/rng.hpp"
#include "korvo/sim/simulation.hpp"
#include "korvo/sim/thread_pool.hpp"
#include "korvo/state.hpp"
#include "korvo/vehicle_model.hpp"

namespace pybind11::detail {

// Fixed-size arrays (a state's omega_w, Fz and alpha_lag) convert from one
// snapshot of the given sequence: its length is asked once and its items are
// fetched once, into a tuple, before any is converted. A sequence whose
// __len__ or __getitem__ changes its answers, or whose items' __float__
// changes the sequence, can then neither make the conversion read past the
// items nor mix two states of the sequence. Any failure of the sequence
// itself is a failed conversion (TypeError from the call), never a
// SystemError.
template <class Value, std::size_t Size>
struct snapshot_array_caster : array_caster<std::array<Value, Size>, Value, false, Size> {
  using base = array_caster<std::array<Value, Size>, Value, false, Size>;

  bool load(handle src, bool convert) {
    if (!object_is_convertible_to_std_vector(src)) return false;
    if (PySequence_Check(src.ptr()) == 0) return base::load(src, convert);
    const Py_ssize_t n = PySequence_Size(src.ptr());
    if (n != static_cast<Py_ssize_t>(Size)) {
      if (n < 0) PyErr_Clear();
      return false;
    }
    tuple items(Size);
    for (std::size_t i = 0; i < Size; ++i) {
      PyObject* item = PySequence_GetItem(src.ptr(), static_cast<Py_ssize_t>(i));
      if (item == nullptr) {
        PyErr_Clear();
        return false;
      }
      PyTuple_SET_ITEM(items.ptr(), static_cast<Py_ssize_t>(i), item);  // steals item
    }
    return base::load(items, convert);
  }
};

template <>
struct type_caster<std::array<double, 4>> : snapshot_array_caster<double, 4> {};
template <>
struct type_caster<std::array<bool, 4>> : snapshot_array_caster<bool, 4> {};

}  // namespace pybind11::detail

namespace korvo::bindings {
void refuse_if_in_use(pybind11::handle obj);
}  // namespace korvo::bindings

namespace pybind11::detail {

// A bound type whose objects a call may be running without the interpreter
// lock: converting one (as self or as an argument, in any of the modules)
// refuses an object in use, or a view of one, before anything reads it.
template <class T>
struct refusing_in_use_caster : type_caster_base<T> {
  bool load(handle src, bool convert) {
    if (!type_caster_base<T>::load(src, convert)) return false;
    korvo::bindings::refuse_if_in_use(src);
    return true;
  }
};

// A simulation, and the views it hands out of its agents.
template <>
struct type_caster<korvo::sim::Simulation> : refusing_in_use_caster<korvo::sim::Simulation> {};
template <>
struct type_caster<korvo::VehicleState> : refusing_in_use_caster<korvo::VehicleState> {};
template <>
struct type_caster<korvo::Vec3> : refusing_in_use_caster<korvo::Vec3> {};
template <>
struct type_caster<korvo::StepDiagnostics> : refusing_in_use_caster<korvo::StepDiagnostics> {};
template <>
struct type_caster<korvo::VehicleModel> : refusing_in_use_caster<korvo::VehicleModel> {};
template <>
struct type_caster<korvo::sim::Rng> : refusing_in_use_caster<korvo::sim::Rng> {};

}  // namespace pybind11::detail

namespace korvo::bindings {

namespace py = pybind11;

// Raises KeyboardInterrupt (or whatever a signal handler raised) between two
// steps of a long call. Needs the interpreter lock.
inline void check_signals() {
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// The name of an object's type, for messages ("got list").
inline std::string type_name(py::handle obj) {
  return py::str(py::type::of(obj).attr("__name__"));
}

// Whether a Python type is one that some korvo module bound (rather than a
// Python class or a builtin).
inline bool is_bound_type(PyTypeObject* type) {
  return py::detail::get_type_info(type) != nullptr;
}

// ---------------------------------------------------------------------------
// Instances and their C++ objects.

// Whether obj, an instance of the bound type T (or of a subclass), holds a
// constructed C++ object. T.__new__(T) without __init__ gives an instance
// with storage but nothing constructed in it; views (sim.model(i)) are
// registered instances of objects that live elsewhere.
template <class T>
bool holds_object(py::handle obj) {
  auto* inst = reinterpret_cast<py::detail::instance*>(obj.ptr());
  const auto v_h = inst->get_value_and_holder(py::detail::get_type_info(typeid(T)));
  return v_h && v_h.instance_registered();
}

// The C++ object of an instance whose holder is constructed, without going
// through T's caster (which may refuse an object in use elsewhere: the
// garbage collector must still be able to look at it).
template <class T>
T& object_of(py::handle obj) {
  auto* inst = reinterpret_cast<py::detail::instance*>(obj.ptr());
  const auto v_h = inst->get_value_and_holder(py::detail::get_type_info(typeid(T)));
  return *static_cast<T*>(v_h.value_ptr());
}

// The Python instance registered for a C++ object of bound type T, or a null
// handle when there is none.
template <class T>
py::handle instance_of(const T& obj) {
  return py::detail::get_object_handle(&obj, py::detail::get_type_info(typeid(T)));
}

// ---------------------------------------------------------------------------
// Keep-alive bookkeeping. A view (a state inside a simulation, a Vec3 inside
// a state) keeps its owner alive through the binding layer's keep-alive
// records: the view is the nurse, the owner its patient.

// The objects obj keeps alive: a view's owners.
inline std::vector<PyObject*> kept_alive_by(py::handle obj) {
  std::vector<PyObject*> owners;
  if (!is_bound_type(Py_TYPE(obj.ptr()))) return owners;
  if (!reinterpret_cast<py::detail::instance*>(obj.ptr())->has_patients) return owners;
  py::detail::with_internals([&](py::detail::internals& internals) {
    const auto found = internals.patients.find(obj.ptr());
    if (found != internals.patients.end()) owners = found->second;
  });
  return owners;
}

// nurse keeps patient alive until the nurse dies (or is cleared by the
// garbage collector).
inline void keep_alive(py::handle nurse, py::handle patient) {
  py::detail::keep_alive_impl(nurse, patient);
}

// ---------------------------------------------------------------------------
// Garbage-collector support. Two kinds of reference are invisible to the
// collector unless a type reports them: the Python callables a C++ object
// holds (a policy inside an AgentSpec or a Simulation), and the owner a view
// keeps alive (a state view keeps its simulation alive, a parameter view its
// spec). A policy closure that refers to its own simulation, directly or
// through such a view, forms a cycle the collector must be able to see and
// break.

inline int visit_kept_alive(PyObject* self, visitproc visit, void* arg) {
  if (!reinterpret_cast<py::detail::instance*>(self)->has_patients) return 0;
  int rc = 0;
  py::detail::with_internals([&](py::detail::internals& internals) {
    const auto found = internals.patients.find(self);
    if (found == internals.patients.end()) return;
    for (PyObject* owner : found->second) {
      if ((rc = visit(owner, arg)) != 0) return;
    }
  });
  return rc;
}

// For types that hold no callables of their own (views).
struct NoCallables {
  template <class T>
  int operator()(const T&, visitproc, void*) const {
    return 0;
  }
  template <class T>
  void operator()(T&) const noexcept {}
};

// The type's traverse reports its kept-alive owners and, through Visit, the
// Python objects its C++ object holds; its clear drops both, the latter
// through Clear.
template <class T, class Visit = NoCallables, class Clear = NoCallables>
py::custom_type_setup gc_support() {
  return py::custom_type_setup([](PyHeapTypeObject* heap_type) {
    auto* type = &heap_type->ht_type;
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) {
      Py_VISIT(Py_TYPE(self));
      if (const int rc = visit_kept_alive(self, visit, arg)) return rc;
      if (py::detail::is_holder_constructed(self)) {
        if (const int rc = Visit{}(object_of<const T>(self), visit, arg)) return rc;
      }
      return 0;
    };
    type->tp_clear = [](PyObject* self) {
      if (py::detail::is_holder_constructed(self)) Clear{}(object_of<T>(self));
      if (reinterpret_cast<py::detail::instance*>(self)->has_patients) {
        py::detail::clear_patients(self);
      }
      return 0;
    };
  });
}

// ---------------------------------------------------------------------------
// Policies crossing the language boundary.

// A Python callable stored as a Policy. It receives a copy of the agent's
// state and a copy of the agent's stream; whatever the callable drew from that
// copy is written back into the agent's stream when it returns or raises, so a
// Python policy advances its stream exactly as a C++ policy does, while a
// stream object kept after the call cannot reach into the simulation.
//
// Defined here, outside any unnamed namespace, so that every module can tell
// a policy that calls into Python from one that does not (calls_python). It
// takes the interpreter lock for its call, which it already holds unless a
// call was wrongly let go of it.
struct PythonPolicy {
  py::object fn;

  DriveInput operator()(const VehicleState& s, double t, sim::Rng& rng) const {
    const py::gil_scoped_acquire locked;
    py::object py_state = py::cast(s, py::return_value_policy::copy);
    py::object py_rng = py::cast(rng, py::return_value_policy::copy);
    py::object result;
    try {
      result = fn(py_state, t, py_rng);
    } catch (...) {
      rng = object_of<const sim::Rng>(py_rng);
      throw;
    }
    rng = object_of<const sim::Rng>(py_rng);
    // Checked here: converting None would otherwise surface as an argument
    // mismatch of whichever bound call is running the simulation.
    if (!py::isinstance<DriveInput>(result)) {
      throw py::cast_error("policy must return a DriveInput, got " + type_name(result));
    }
    return result.cast<DriveInput>();
  }
};

// ---------------------------------------------------------------------------
// Calls that run without the interpreter lock.
//
// Long calls of korvo._native and korvo._world (korvo.run, korvo.record,
// step_races, Race.step, scans, track loading) let go of the lock, so that
// other Python threads run meanwhile. The objects such a call works on are
// marked in use for its duration; converting one, or a view that keeps one
// alive (a state of a running simulation), in any binding of the three
// modules is refused with RuntimeError instead of reading or writing it while
// the call does.

// The Python objects in use by calls running without the lock: one set for
// the three modules, through pybind11's data shared between modules. Read and
// written with the lock held only.
inline std::unordered_set<PyObject*>& objects_in_use() {
  static auto* in_use =
      &py::get_or_create_shared_data<std::unordered_set<PyObject*>>("korvo_objects_in_use");
  return *in_use;
}

// The object in use that obj is, or that obj belongs to through the
// keep-alive records of views (a Vec3 of a state of a simulation), or null.
inline PyObject* in_use_owner(py::handle obj, int depth = 0) {
  if (objects_in_use().count(obj.ptr()) != 0) return obj.ptr();
  if (depth >= 4) return nullptr;
  for (PyObject* owner : kept_alive_by(obj)) {
    if (PyObject* found = in_use_owner(owner, depth + 1)) return found;
  }
  return nullptr;
}

inline void refuse_if_in_use(py::handle obj) {
  if (objects_in_use().empty()) return;
  PyObject* owner = in_use_owner(obj);
  if (owner == nullptr) return;
  const std::string what =
      "korvo: this " + type_name(obj) +
      (owner == obj.ptr() ? std::string(" is") : " belongs to a " + type_name(owner) + " that is");
  throw std::runtime_error(what +
                           " in use by a call running without the interpreter lock (korvo.run, "
                           "korvo.record, korvo.step_races, Race.step, ...); wait for it to "
                           "return");
}

// Marks objects in use for its lifetime, refusing any already in use. Made
// and destroyed with the lock held: before a call lets go of it and after the
// call has taken it back.
class InUse {
 public:
  explicit InUse(const std::vector<py::handle>& objects) {
    try {
      for (const py::handle obj : objects) {
        if (std::find(marked_.begin(), marked_.end(), obj.ptr()) != marked_.end()) continue;
        refuse_if_in_use(obj);
        objects_in_use().insert(obj.ptr());
        marked_.push_back(obj.ptr());
      }
    } catch (...) {
      release();
      throw;
    }
  }
  InUse(const InUse&) = delete;
  InUse& operator=(const InUse&) = delete;
  ~InUse() { release(); }

 private:
  void release() noexcept {
    for (PyObject* obj : marked_) objects_in_use().erase(obj);
    marked_.clear();
  }
  std::vector<PyObject*> marked_;
};

// Whether the calling thread is the interpreter's main thread, the only one
// Python runs signal handlers on. With the lock held.
inline bool on_main_thread() {
  const py::object main = py::module_::import("threading").attr("main_thread")();
  return main.attr("ident").cast<unsigned long>() == PyThread_get_thread_ident();
}

// The Ctrl-C check of a call that runs without the lock: on the main thread
// it takes the lock back for the check; elsewhere no signal can be pending
// for this thread and there is nothing to check. Made with the lock held.
inline std::function<void()> unlocked_signal_check() {
  if (!on_main_thread()) return {};
  return [] {
    const py::gil_scoped_acquire locked;
    check_signals();
  };
}

// Runs f() without the interpreter lock, `objects` in use meanwhile. f must
// touch no Python object.
template <class F>
decltype(auto) without_lock(const std::vector<py::handle>& objects, F&& f) {
  const InUse in_use(objects);
  const py::gil_scoped_release unlocked;
  return f();
}

// ---------------------------------------------------------------------------
// Threads.

// The most threads one call may ask for.
constexpr std::int64_t kMaxThreads = 256;

// A `threads` argument: None for one thread per core this process may run on
// (its CPU affinity), or a whole number from 1 to kMaxThreads.
inline std::size_t thread_count(py::handle threads) {
  if (threads.is_none()) return sim::available_cores();
  if (PyBool_Check(threads.ptr()) || PyIndex_Check(threads.ptr()) == 0) {
    throw py::type_error("threads must be a whole number or None, got " + type_name(threads));
  }
  const auto n = py::reinterpret_steal<py::int_>(PyNumber_Index(threads.ptr()));
  if (!n) throw py::error_already_set();
  if (n < py::int_(1) || n > py::int_(kMaxThreads)) {
    throw py::value_error("threads must be from 1 to " + std::to_string(kMaxThreads) + ", got " +
                          std::string(py::str(n)));
  }
  return n.cast<std::size_t>();
}

// A count of steps from Python: a whole number (not a bool) from 0 to
// 2^64 - 1, with a message that names the argument rather than pybind11's
// list of signatures.
inline std::uint64_t step_count(py::handle n, const char* name) {
  if (PyBool_Check(n.ptr()) || PyIndex_Check(n.ptr()) == 0) {
    throw py::type_error(std::string(name) + " must be a whole number, got " + type_name(n));
  }
  const auto value = py::reinterpret_steal<py::int_>(PyNumber_Index(n.ptr()));
  if (!value) throw py::error_already_set();
  if (value < py::int_(0) || value > py::int_(std::numeric_limits<std::uint64_t>::max())) {
    throw py::value_error(std::string(name) + " must be from 0 to " +
                          std::to_string(std::numeric_limits<std::uint64_t>::max()) + ", got " +
                          std::string(py::str(value)));
  }
  return value.cast<std::uint64_t>();
}

// This module's pool, made when a call first asks for more than one thread.
// Never destroyed: its threads are joined at interpreter exit, and a child
// process after fork() leaves the parent's copy alone and makes its own.
inline sim::ThreadPool*& module_pool() {
  static sim::ThreadPool* pool = nullptr;
  return pool;
}

// How a call with the lock held spreads its work over `threads` threads: this
// module's pool, grown to threads - 1 workers (the caller is the last).
inline sim::Parallel parallel_for(std::size_t threads) {
  if (threads <= 1) return {};
  sim::ThreadPool*& pool = module_pool();
  if (pool == nullptr) {
    py::module_::import("atexit").attr("register")(py::cpp_function([] {
      if (module_pool() != nullptr && module_pool()->usable()) module_pool()->shutdown();
    }));
  }
  if (pool == nullptr || !pool->usable()) pool = new sim::ThreadPool(0);
  pool->grow(threads - 1);
  return sim::Parallel{pool, threads};
}

}  // namespace korvo::bindings
