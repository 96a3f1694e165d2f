// pybind11 plumbing shared by korvo's extension modules (_korvo, korvo._native,
// korvo._world): array casters, garbage-collector support, keep-alive
// bookkeeping, the Ctrl-C check.
//
// Every use the modules make of pybind11's private API (namespace
// pybind11::detail: instance records, the keep-alive table, type records) is
// in this header, so that a change of pybind11 touches one file. Checked
// against pybind11 3.1.0, the version pyproject.toml pins; re-check these
// helpers before moving the pin.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cstddef>
#include <string>
#include <typeinfo>
#include <vector>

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

}  // namespace korvo::bindings
