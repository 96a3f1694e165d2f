// Objects that were never constructed, shared by korvo's extension modules.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "plumbing.hpp"

namespace korvo::bindings {

namespace py = pybind11;

// T.__new__(T) gives an instance whose C++ object was never constructed, and
// the first use of it would read unconstructed memory. A bound type gets a
// __new__ that refuses the call. Calling the type itself (T()) does not go
// through this attribute but through the type's allocation slot, which is
// left as it is; the attribute is therefore put into the type's dictionary
// directly, without the slot update that assigning it would make.
inline void refuse_bare_new_of(PyTypeObject* type) {
  const std::string name = type->tp_name;
  py::cpp_function refuse(
      [name](const py::args&, const py::kwargs&) -> py::object {
        throw py::type_error(name +
                             ".__new__() alone would leave the object unconstructed; "
                             "call " +
                             name + "(...) or the function that creates one");
      },
      py::name("__new__"));
  if (PyDict_SetItemString(type->tp_dict, "__new__", refuse.ptr()) != 0) {
    throw py::error_already_set();
  }
  PyType_Modified(type);
}

// Every type the module binds.
inline void refuse_bare_new(py::module_& m) {
  for (const auto& item : m.attr("__dict__").cast<py::dict>()) {
    const py::handle value = item.second;
    if (!PyType_Check(value.ptr())) continue;
    auto* type = reinterpret_cast<PyTypeObject*>(value.ptr());
    if (!is_bound_type(type)) continue;
    refuse_bare_new_of(type);
  }
}

// A Python subclass of a bound type inherits the refusing __new__ as its
// allocation slot, so it could not be instantiated at all. This gives it the
// bound base's allocation slot back (calling the subclass constructs through
// the base's __init__, which pybind11 checks was called) while its __new__
// attribute still refuses.
inline void seal_subclass(py::handle subclass) {
  if (!PyType_Check(subclass.ptr())) throw py::type_error("seal_subclass needs a class");
  auto* type = reinterpret_cast<PyTypeObject*>(subclass.ptr());
  PyTypeObject* bound = type->tp_base;
  while (bound != nullptr && !is_bound_type(bound)) bound = bound->tp_base;
  if (bound == nullptr) throw py::type_error("seal_subclass needs a subclass of a bound type");
  type->tp_new = bound->tp_new;
  refuse_bare_new_of(type);
}

}  // namespace korvo::bindings
