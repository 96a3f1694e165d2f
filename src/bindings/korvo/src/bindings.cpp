// The _korvo extension module: thin wrappers over korvo_core and korvo_sim.
// Every bound operation converts its arguments, calls the library operation of
// the same name and converts the result. The interpreter lock is never
// released: Python policies run on the calling thread inside advance().
// korvo._native may run a simulation without the lock (korvo.run); meanwhile
// the simulation, and every view of it, is refused here by its conversion
// (plumbing.hpp).
#include <pybind11/functional.h>
#include <pybind11/operators.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <locale>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "bare_new.hpp"
#include "korvo/integrator.hpp"
#include "korvo/params.hpp"
#include "korvo/sim/hash.hpp"
#include "korvo/sim/manifest.hpp"
#include "korvo/sim/manoeuvres.hpp"
#include "korvo/sim/rng.hpp"
#include "korvo/sim/simulation.hpp"
#include "korvo/state.hpp"
#include "korvo/tyre.hpp"
#include "korvo/vehicle_model.hpp"
#include "korvo/version.hpp"
#include "plumbing.hpp"

namespace py = pybind11;
using namespace korvo;
using namespace korvo::sim;
using korvo::bindings::gc_support;
using korvo::bindings::NoCallables;
using korvo::bindings::PythonPolicy;

namespace {

// Default stream formatting of a double: printf's "%g" digits, "-0", "nan",
// "-nan", "inf", independent of any locale the process set.
std::string fmt(double v) {
  // The stream keeps its default precision of six significant digits, so the text is for reading
  // and does not restore the value: 1234567.0 prints as 1.23457e+06, and 0.1 + 0.2 prints as 0.3.
  // The repr methods below that print numbers go through here, so two objects with equal reprs may
  // still differ.
  std::ostringstream os;
  // A new stream starts with the process-wide C++ locale, so this has to come before the value is
  // written. Under a locale with a decimal comma, 0.5 would print as "0,5", and a vector's repr
  // could no longer be split at its commas.
  os.imbue(std::locale::classic());
  os << v;
  return os.str();
}

// Texts that a caller may have given as bytes (agent names, the schema
// version) need not be UTF-8. They reach Python with each undecodable byte as
// a lone surrogate, as os.fsdecode does, so that reading them, or a manifest
// document containing them, never raises. Text arguments stay strict: a str
// must encode to UTF-8, so such a name is stored again by passing
// name.encode("utf-8", "surrogateescape").
py::str text_to_python(const std::string& text) {
  // The length is passed explicitly, so a text with embedded zero bytes arrives whole. As an
  // example of the mapping, a lone byte 0xE9, which is not valid UTF-8, becomes the code point
  // U+DCE9, and encoding with the same error handler gives 0xE9 back.
  PyObject* out =
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
  // Bad bytes cannot bring us here, because the handler absorbs them; a null result means
  // something like running out of memory. Python's error is already set at that point, and this
  // exception type picks it up instead of replacing it.
  if (out == nullptr) throw py::error_already_set();
  // The decoder returned a new reference that belongs to this function. Stealing hands it to the
  // py::str; borrowing would add a second count and leak the string on every read.
  return py::reinterpret_steal<py::str>(out);
}

// A text member read with that conversion and written as any text argument.
template <class T>
auto text_getter(std::string T::*member) {
  // The closure holds only the pointer to the member, so it can outlive this call and serve every
  // instance of T. Each read builds a new str, and later changes to the C++ text do not show in a
  // str already handed out.
  return [member](const T& obj) { return text_to_python(obj.*member); };
}
template <class T>
auto text_setter(std::string T::*member) {
  return [member](T& obj, std::string value) { obj.*member = std::move(value); };
}

// The binding layer's enumerations accept any integer in their constructor
// (Integrator(7)), which would then run as some other member while the
// manifest calls it "unknown". The constructor is replaced by one that takes
// the value of a member only.
template <class E>
void accept_members_only(py::enum_<E>& e) {
  using Scalar = std::underlying_type_t<E>;
  // pybind11 adds a new overload to whatever function the class already holds under that name, and
  // tries the older overload first. Without this deletion the original constructor would stay in
  // front and go on accepting any integer, and the checked one would never be asked.
  py::delattr(e, "__init__");
  // The enum_ passed in is a temporary in the calls below and is gone once registration ends. The
  // lambdas run much later, so they capture this owning reference to the type and not e itself.
  const py::object type = e;
  e.def(py::init([type](Scalar value) {
          // The member table is read at call time, so members added to the type after this
          // function ran would be accepted too. The comparison is on the underlying integers:
          // Integrator(7) matches no entry, the loop ends, and the caller gets a ValueError
          // reading "7 is not a valid Integrator".
          for (const auto& member : type.attr("__members__").cast<py::dict>()) {
            if (static_cast<Scalar>(member.second.cast<E>()) == value) {
              return static_cast<E>(value);
            }
          }
          throw py::value_error(std::to_string(value) + " is not a valid " +
                                type.attr("__name__").cast<std::string>());
        }),
        py::arg("value"));
  // Pickling and copying rebuild a member by calling the type with its value,
  // rather than by the refused bare __new__ followed by __setstate__.
  e.def("__reduce__", [type](const py::object& self) {
    // The result is the pair (type, (integer,)), so unpickling calls the checked constructor above
    // and an integer that no longer names a member is refused. A pickle stores the number and not
    // the name, so renumbering the enumerators changes what existing pickles mean.
    return py::make_tuple(type, py::make_tuple(py::int_(self)));
  });
}

// Long runs check for a pending signal (Ctrl-C) at step boundaries, so that
// KeyboardInterrupt leaves them with every step taken so far complete.
void watch_signals(Simulation& sim) {
  // The bound run, run_for and replay call this before they start stepping, so a simulation needs
  // no setup from Python to be interruptible. The advance method is bound directly and does not
  // install the check.
  sim.set_interrupt_check(korvo::bindings::check_signals);
}

// Writes to a state while the policies run. A view of an agent's state (from
// Simulation.state, or a Vec3 inside one) keeps its simulation alive through
// the binding layer's keep-alive records; following them from the written
// object finds the simulation, and a write is refused while its policies run,
// so that no policy can change what another policy sees in the same step.
bool inside_running_policies(py::handle obj, int depth = 0) {
  // Bounds the walk, so that a long or circular chain of owners ends. Depths 0 to 4 are examined,
  // and anything deeper counts as not running. Real views are shallow: for sim.state(0).pos, depth
  // 0 finds the state that owns the Vec3, and depth 1 finds the simulation that owns the state.
  if (depth > 4) return false;
  for (PyObject* owner : korvo::bindings::kept_alive_by(obj)) {
    if (py::isinstance<Simulation>(owner)) {
      // An idle simulation does not end the search with false, because the object may have further
      // owners and one running simulation among them is enough to refuse the write.
      if (korvo::bindings::object_of<const Simulation>(owner).policies_running()) return true;
    } else if (inside_running_policies(owner, depth + 1)) {
      return true;
    }
  }
  // An object with no owners ends here at once. A VehicleState built or copied in Python belongs
  // to no simulation, so a policy may change it freely.
  return false;
}

template <class T>
void refuse_write_during_policies(const T& obj) {
  // The walk needs the Python object, while the setters receive a C++ reference, so the wrapper is
  // looked up from the object. If there is none there are no keep-alive records to follow, and the
  // write goes ahead.
  const py::handle self = korvo::bindings::instance_of(obj);
  if (self && inside_running_policies(self)) {
    // A plain std::logic_error is not one of the types the module's translator catches, so
    // pybind11's own mapping applies and Python sees a RuntimeError, distinct from the ValueError
    // used for bad arguments.
    throw std::logic_error(
        "korvo_sim: an agent's state cannot be changed from a policy while the simulation is "
        "advancing");
  }
}

// A read-write member whose setter refuses writes during the policies.
template <class T, class D>
auto member_getter(D T::*member) {
  // The explicit reference return type matters. With a deduced type the lambda would return a
  // copy, and sim.state(0).pos.x = 1.0 would change a temporary Vec3 and leave the agent where it
  // was. With the reference, def_property hands out a view into the object and keeps that object
  // alive.
  return [member](const T& obj) -> const D& { return obj.*member; };
}
template <class Class, class T, class D>
py::cpp_function guarded_setter(const Class& cls, D T::*member) {
  // The class is needed only to mark the function as one of its methods. That is why define_vec3
  // and define_state name their class_ object first and chain the definitions afterwards, unlike
  // the other define functions.
  return py::cpp_function(
      [member](T& obj, const D& value) {
        // The check comes before the assignment, so a refused write leaves the member exactly as
        // it was. The assignment then copies the value: after state.pos = v, later changes to v do
        // not reach the state.
        refuse_write_during_policies(obj);
        obj.*member = value;
      },
      py::is_method(cls));
}

// ---------------------------------------------------------------------------
// Policies crossing the language boundary.

// C++ policies handed to Python (step_steer, reading AgentSpec.policy) are
// function objects the module can recognise when they come back, so assigning
// one to AgentSpec.policy stores the C++ policy itself rather than a round
// trip through the interpreter. Entries die with their function object.
std::unordered_map<PyObject*, std::shared_ptr<const Policy>>& cpp_policies() {
  // Never destroyed: weak-reference callbacks may run during interpreter
  // shutdown, after static destructors would have run.
  static auto* registry = new std::unordered_map<PyObject*, std::shared_ptr<const Policy>>();
  // The map has no mutex. It is reached from bound functions and from weak-reference callbacks,
  // which run with the interpreter lock held, and that lock is what keeps lookups, insertions and
  // erasures apart.
  return *registry;
}

py::object policy_to_python(Policy policy) {
  // One heap copy is shared by the function object and the registry entry, so the policy that
  // Python calls and the one that policy_from_python finds are the same object.
  auto shared = std::make_shared<const Policy>(std::move(policy));
  // The generator is taken by reference, so draws made by a C++ policy that Python calls directly
  // advance the caller's own Rng object, just as they would in a call from C++.
  py::cpp_function fn([shared](const VehicleState& state, double time,
                               Rng& rng) { return (*shared)(state, time, rng); },
                      py::arg("state"), py::arg("time"), py::arg("rng"));
  // The key is a bare address with no reference held. If the map owned the function, its count
  // could never reach zero, the weak-reference callback would never run, and every policy handed
  // out would stay for the life of the process.
  PyObject* key = fn.ptr();
  cpp_policies()[key] = shared;
  // The weak reference lives until its callback, which forgets the entry
  // before the function object's address can be reused.
  py::cpp_function forget([key](py::handle weakref) {
    // Removing the entry while the function is being destroyed is what makes the address safe as a
    // key. A stale entry could match an unrelated object later allocated at the same place, and
    // policy_from_python would then store the wrong policy.
    cpp_policies().erase(key);
    // Balances the release() below, which left the weak reference with no C++ owner so that it
    // could outlive this call. Without this line each policy handed to Python would leak one
    // weak-reference object.
    weakref.dec_ref();
  });
  (void)py::weakref(fn, forget).release();
  return fn;
}

Policy policy_from_python(const py::object& obj) {
  // None maps to an empty Policy, and policy_to_python_or_none maps an empty Policy back to None,
  // so the two conversions agree on what an absent policy looks like.
  if (obj.is_none()) return Policy{};
  const auto found = cpp_policies().find(obj.ptr());
  // This lookup has to precede the callable test, because a registered function is callable too
  // and would otherwise be wrapped as a PythonPolicy. The match is by identity, so a lambda or
  // functools.partial around a step_steer policy is not recognised and runs as a Python policy.
  // The Policy is copied out, so the spec no longer depends on the function object.
  if (found != cpp_policies().end()) return *found->second;
  // Only callability is tested, so assigning 5 fails here with a TypeError at the assignment. A
  // function with the wrong number of parameters passes, and its error appears when it is first
  // called.
  if (!PyCallable_Check(obj.ptr())) {
    throw py::type_error("policy must be a callable (state, time, rng) -> DriveInput, or None");
  }
  // The wrapper owns a reference to the callable. A callable that refers back to its spec or
  // simulation therefore forms a cycle, which is what the visit and clear helpers below exist to
  // handle.
  return PythonPolicy{obj};
}

py::object policy_to_python_or_none(const Policy& policy) {
  if (!policy) return py::none();
  // A Python callable comes back as the very object that was assigned, so spec.policy is f holds.
  // A C++ policy gets a new function object and a new registry entry on each read, so two reads
  // compare as different objects, although assigning either one stores the same behaviour.
  if (const auto* p = policy.target<PythonPolicy>()) return p->fn;
  return policy_to_python(policy);
}

// What the garbage collector is shown of the types that hold policies.
int visit_policy(const Policy& policy, visitproc visit, void* arg) {
  // Py_VISIT is a macro that uses the names visit and arg from the enclosing function and returns
  // early when the visitor gives a non-zero result, so the parameters must keep these names. A C++
  // policy reports nothing, so Python references captured inside one would be invisible to the
  // collector.
  if (const auto* p = policy.target<PythonPolicy>()) Py_VISIT(p->fn.ptr());
  return 0;
}

struct VisitSpec {
  int operator()(const AgentSpec& spec, visitproc visit, void* arg) const {
    return visit_policy(spec.policy, visit, arg);
  }
};
// Breaks cycles such as spec to policy to bound method to the object that holds the spec, whose
// reference counts never reach zero by themselves. Emptying the policy drops the spec's reference
// to the callable, and the rest then unwinds by ordinary counting.
struct ClearSpec {
  void operator()(AgentSpec& spec) const { spec.policy = nullptr; }
};
struct VisitSimulation {
  int operator()(const Simulation& sim, visitproc visit, void* arg) const {
    // Every agent's policy has to be reported. The collector compares the references it is shown
    // with each object's count, and one left out looks like a reference from outside, which would
    // keep the whole cycle alive. A non-zero result is the visitor asking to stop and must be
    // passed on unchanged.
    for (std::size_t i = 0; i < sim.agent_count(); ++i) {
      if (const int rc = visit_policy(sim.policy(i), visit, arg)) return rc;
    }
    return 0;
  }
};
struct ClearSimulation {
  // Only unreachable simulations are cleared, so none is advancing; nothing
  // may escape into the interpreter's C frames all the same.
  void operator()(Simulation& sim) const noexcept {
    try {
      // The try surrounds the whole loop, so if set_policy throws for one agent, the agents after
      // it keep their policies in this pass. An empty Policy is stored and the agent itself stays,
      // so agent indices do not shift.
      for (std::size_t i = 0; i < sim.agent_count(); ++i) sim.set_policy(i, Policy{});
    } catch (...) {
    }
  }
};

// ---------------------------------------------------------------------------
// Registration, in the module's fixed order: one define_* per library header
// (or group of headers) the module exposes.

// korvo/math.hpp: Vec3.
void define_vec3(py::module_& m) {
  py::class_<Vec3> cls(m, "Vec3", gc_support<Vec3>(),
                       "Three doubles. ISO 8855: x forward, y left, z up.");
  // Vec3(1, 2) leaves z at 0. Iteration works on a tuple taken at its start, so changing the
  // vector halfway through a loop does not affect the values still to come. The components use
  // guarded setters because a Vec3 may be a view into an agent's state and not a value of its own.
  cls.def(py::init<>())
      .def(py::init([](double x, double y, double z) {
             return Vec3{x, y, z};
           }),
           py::arg("x"), py::arg("y"), py::arg("z") = 0.0)
      .def_property("x", member_getter(&Vec3::x), guarded_setter(cls, &Vec3::x))
      .def_property("y", member_getter(&Vec3::y), guarded_setter(cls, &Vec3::y))
      .def_property("z", member_getter(&Vec3::z), guarded_setter(cls, &Vec3::z))
      .def("norm", &Vec3::norm)
      .def("__len__", [](const Vec3&) { return 3; })
      .def("__iter__", [](const Vec3& v) { return py::iter(py::make_tuple(v.x, v.y, v.z)); })
      .def("__repr__", [](const Vec3& v) {
        return "Vec3(" + fmt(v.x) + ", " + fmt(v.y) + ", " + fmt(v.z) + ")";
      });
}

// The enumerations: Tier (korvo/vehicle_model.hpp), Integrator
// (korvo/integrator.hpp), Provenance, DriveLayout and Differential (korvo/params.hpp).
void define_enums(py::module_& m) {
  // The enum_ is a temporary that lives to the end of this statement, and value() returns a
  // reference to it. Nesting the chain inside the call is therefore enough: the constructor is
  // replaced before the temporary goes away.
  accept_members_only(
      py::enum_<Tier>(m, "Tier",
                      "Fidelity level, selected at construction. Not the roadmap phases P0-P5.")
          .value("L0_Kinematic", Tier::L0_Kinematic,
                 "4 states. Ackermann geometry only. Mass, CoG, tyres and drivetrain have no "
                 "effect on the trajectory, by design.")
          .value("L1_Bicycle", Tier::L1_Bicycle,
                 "6 states. Sideslip, yaw dynamics, linear tyres clipped at the friction limit. No "
                 "saturation shape, so no spin.")
          .value(
              "L2_DoubleTrack", Tier::L2_DoubleTrack,
              "13 states. Double-track: four contact patches with per-corner vertical loads, "
              "MF-lite tyres with a real peak and falling branch, combined slip, tyre relaxation, "
              "quasi-static load transfer, and the drivetrain: open/spool/LSD differential with "
              "2WD or 4WD, ESC torque-speed curve with current and regen limits, battery sag and "
              "state of charge, and a slew-limited second-order steering servo. Braking is motor "
              "braking through the driven axle only. Still absent, deliberately: wheel rotational "
              "dynamics (no lockup or wheelspin events), a low-voltage cutoff, Ackermann geometry "
              "(parallel steer), and suspension.")
          .value("L3_Extended", Tier::L3_Extended,
                 "Not implemented. Requesting it raises rather than silently substituting a lower "
                 "tier."));

  accept_members_only(
      py::enum_<Integrator>(m, "Integrator")
          .value("RK4", Integrator::kRK4, "Fourth order, four evaluations. Default.")
          .value("SemiImplicitEuler", Integrator::kSemiImplicitEuler,
                 "Symplectic, one evaluation. Cheaper; first order."));

  accept_members_only(
      py::enum_<Provenance>(m, "Provenance", "How a parameter set was obtained (NFR-08).")
          .value("Provisional", Provenance::kProvisional,
                 "Literature- or plausibility-derived. Not measured.")
          .value("Identified", Provenance::kIdentified, "Fitted from vehicle data, with residuals.")
          .value("Measured", Provenance::kMeasured, "Directly measured."));

  accept_members_only(
      py::enum_<DriveLayout>(
          m, "DriveLayout",
          "Which axles the motor drives. Modelled from L2; a 4WD centre is locked "
          "50/50, because a typical 1/10-scale 4WD is a belt with no centre diff.")
          .value("RearWheelDrive", DriveLayout::kRearWheelDrive,
                 "schema \"2WD_rear\"; the common competition layout")
          .value("FrontWheelDrive", DriveLayout::kFrontWheelDrive, "schema \"2WD_front\"")
          .value("AllWheelDrive", DriveLayout::kAllWheelDrive,
                 "schema \"4WD\", locked centre, 50/50"));

  accept_members_only(
      py::enum_<Differential>(
          m, "Differential",
          "How the driven axle splits torque between its wheels. Modelled from L2.")
          .value("Open", Differential::kOpen, "equal torque; the weaker wheel caps both")
          .value("Spool", Differential::kSpool, "locked axle: one shared wheel speed")
          .value("Lsd", Differential::kLsd, "preloaded limited-slip; set lsd_preload"));
}

// korvo/tyre.hpp and the coefficients of korvo/params.hpp: the MF-lite tyre.
void define_tyre(py::module_& m) {
  // Assignments store the number as given, and the ranges in these texts are not checked on
  // writing. Reading tyre_front or tyre_rear from a VehicleParams gives a view, so
  // params.tyre_front.mu_y0 = 0.9 changes the parameter set in place.
  py::class_<TyreCoefficients>(m, "TyreCoefficients", gc_support<TyreCoefficients>())
      .def(py::init<>())
      .def_readwrite("mu_y0", &TyreCoefficients::mu_y0,
                     "peak lateral friction at the nominal load [-]")
      .def_readwrite("mu_x0", &TyreCoefficients::mu_x0,
                     "peak longitudinal friction at the nominal load [-]")
      .def_readwrite("k_mu", &TyreCoefficients::k_mu, "load sensitivity exponent, positive [-]")
      .def_readwrite("relax_length", &TyreCoefficients::relax_length, "relaxation length [m]")
      .def_readwrite("shape_c", &TyreCoefficients::shape_c,
                     "Magic Formula shape factor C, above 1 [-]")
      .def_readwrite("curvature_e", &TyreCoefficients::curvature_e,
                     "Magic Formula curvature factor E, at most 1 [-]");

  // These are plain members with no recalculation between them. Writing c, mu_y0 or fz_nom on a
  // built tyre leaves b at its old value, so when b has to match changed coefficients, build the
  // tyre again with make_mf_lite.
  py::class_<MfLite>(
      m, "MfLite",
      R"(A built MF-lite tyre: the coefficients with the stiffness factor B derived and the reference load fixed.

Build one with korvo.make_mf_lite(); B is never taken from a file.)")
      .def(py::init<>())
      .def_readwrite("b", &MfLite::b, "stiffness factor, derived from cornering stiffness [-]")
      .def_readwrite("c", &MfLite::c, "shape factor [-]")
      .def_readwrite("e", &MfLite::e, "curvature factor [-]")
      .def_readwrite("mu_y0", &MfLite::mu_y0, "peak lateral friction at fz_nom [-]")
      .def_readwrite("mu_x0", &MfLite::mu_x0, "peak longitudinal friction at fz_nom [-]")
      .def_readwrite("k_mu", &MfLite::k_mu, "load sensitivity exponent [-]")
      .def_readwrite("fz_nom", &MfLite::fz_nom,
                     "the static per-tyre load the coefficients are stated at [N]");

  // There is no constructor and no writable member, so from Python a CombinedForce exists only as
  // a result, such as that of friction_ellipse.
  py::class_<CombinedForce>(m, "CombinedForce",
                            "A tyre force pair after the friction budget has been spent.")
      .def_readonly("fx", &CombinedForce::fx, "longitudinal, positive forward [N]")
      .def_readonly("fy", &CombinedForce::fy, "lateral, positive left, ISO 8855 [N]")
      .def_readonly("saturated", &CombinedForce::saturated,
                    "the demand exceeded the ellipse and was scaled back");

  // For example, an axle with c_alpha_f of 120 N/rad that carries 20 N at rest gives c_alpha 60
  // and fz_nom 10 for one tyre. Passing the axle figures would describe a different tyre, and
  // nothing in this binding can tell the two apart.
  m.def(
      "make_mf_lite", &make_mf_lite, py::arg("coefficients"), py::arg("c_alpha"), py::arg("fz_nom"),
      R"(Build a tyre. c_alpha is the cornering stiffness of ONE tyre at fz_nom [N/rad]; a VehicleParams axle value is twice this. fz_nom is the static vertical load on that one tyre [N].

The stiffness factor B is derived here and is never read from a parameter set, so MF-lite reproduces the linear tyre exactly at small slip.)");
  m.def("mf_lite_fy", &mf_lite_fy, py::arg("tyre"), py::arg("alpha"), py::arg("fz"),
        "Pure-slip lateral force [N] at slip angle alpha [rad] and vertical load fz [N]. ISO "
        "8855: a positive slip angle gives a negative lateral force.");
  m.def("peak_lateral_force", &peak_lateral_force, py::arg("tyre"), py::arg("fz"),
        "Peak lateral force magnitude [N] at a vertical load [N]. Falls short of mu_y0 * fz above "
        "the nominal load, which is load sensitivity.");
  m.def("peak_longitudinal_force", &peak_longitudinal_force, py::arg("tyre"), py::arg("fz"),
        "Peak longitudinal force magnitude [N] at a vertical load [N].");
  m.def("cornering_stiffness_at_load", &cornering_stiffness_at_load, py::arg("tyre"), py::arg("fz"),
        "Cornering stiffness [N/rad] at a vertical load [N], positive: the slope of -Fy against "
        "alpha at the origin. The quantity a skidpad measures.");
  // The caller supplies the ellipse's two half-axes. peak_longitudinal_force and
  // peak_lateral_force give them for a tyre, and both should be taken at the same vertical load,
  // since each peak depends on it.
  m.def("friction_ellipse", &friction_ellipse, py::arg("fx"), py::arg("fy"), py::arg("fx_max"),
        py::arg("fy_max"),
        "Spend one contact patch's budget on two demands. Returns the pair scaled back onto the "
        "ellipse when the demand exceeds it, and unchanged when it does not.");
}

// korvo/params.hpp: VehicleParams.
void define_params(py::module_& m) {
  using P = VehicleParams;
  // Fields are written one at a time with no check, so a set may pass through impossible
  // combinations while it is being filled. The check applies to the whole set, either when
  // validate() is called or when VehicleModel.create raises.
  py::class_<P>(m, "VehicleParams", gc_support<P>(),
                R"(The plain struct through which every parameter enters the core.

SI units, ISO 8855 signs. Fields a given tier cannot represent have no effect on it, which is the specified behaviour and not an omission: at L0 and L1, changing h_cog changes nothing.

Use korvo.load_car() to build one from a car directory.)")
      .def(py::init<>())
      .def_readwrite("mass", &P::mass, "total mass [kg]")
      .def_readwrite("izz", &P::izz, "yaw inertia [kg m^2]")
      .def_readwrite("ixx", &P::ixx, "roll inertia, L3 [kg m^2]")
      .def_readwrite("iyy", &P::iyy, "pitch inertia, L3 [kg m^2]")
      .def_readwrite("lf", &P::lf, "CoG to front axle [m]")
      .def_readwrite("lr", &P::lr, "CoG to rear axle [m]")
      .def_readwrite("track_front", &P::track_front, "[m]")
      .def_readwrite("track_rear", &P::track_rear, "[m]")
      .def_readwrite("h_cog", &P::h_cog, "CoG height [m]. No effect below L2.")
      .def_readwrite("wheel_radius", &P::wheel_radius, "[m]")
      .def_readwrite("c_alpha_f", &P::c_alpha_f, "front AXLE cornering stiffness, positive [N/rad]")
      .def_readwrite("c_alpha_r", &P::c_alpha_r, "rear AXLE cornering stiffness, positive [N/rad]")
      .def_readwrite("mu_clip", &P::mu_clip, "peak friction used to clip L1's linear tyre [-]")
      .def_readwrite("tyre_front", &P::tyre_front,
                     "front MF-lite coefficients. No effect below L2.")
      .def_readwrite("tyre_rear", &P::tyre_rear, "rear MF-lite coefficients. No effect below L2.")
      .def_readwrite("c_kappa", &P::c_kappa,
                     "longitudinal slip stiffness per tyre, positive [N per unit slip]. No effect "
                     "below L2.")
      .def_readwrite("accel_max", &P::accel_max,
                     "command bound [m/s^2]. From L2 the ESC curve decides what is delivered.")
      .def_readwrite(
          "decel_max", &P::decel_max,
          "command bound, positive magnitude [m/s^2]. From L2 the regen limit is usually "
          "the operative brake limit.")
      .def_readwrite("v_max", &P::v_max, "[m/s]")
      .def_readwrite("layout", &P::layout, "driven axles. No effect below L2.")
      .def_readwrite("differential", &P::differential, "axle torque split. No effect below L2.")
      .def_readwrite("lsd_preload", &P::lsd_preload,
                     "LSD locking preload torque across the axle [N m]. Consumed only when "
                     "differential is Lsd.")
      .def_readwrite("torque_stall", &P::torque_stall,
                     "total wheel torque at zero wheel speed, full throttle, at pack_nominal_v, "
                     "before the current limit [N m]. No effect below L2.")
      .def_readwrite(
          "omega_free", &P::omega_free,
          "wheel speed at which drive torque reaches zero, at pack_nominal_v [rad/s]. No "
          "effect below L2.")
      .def_readwrite("torque_per_amp", &P::torque_per_amp,
                     "wheel torque per ampere of motor current [N m/A]; what turns the current "
                     "limits into torque caps. No effect below L2.")
      .def_readwrite("drive_efficiency", &P::drive_efficiency,
                     "wheel power over battery-terminal power, in (0, 1] [-]. Loses power in both "
                     "directions. No effect below L2.")
      .def_readwrite("current_max", &P::current_max,
                     "ESC drive current limit [A]. No effect below L2.")
      .def_readwrite("regen_current_max", &P::regen_current_max,
                     "regen current limit [A]; the only brake the model has. No effect below L2.")
      .def_readwrite("pack_nominal_v", &P::pack_nominal_v,
                     "the voltage the ESC curve is stated at [V]. No effect below L2.")
      .def_readwrite("pack_v_full", &P::pack_v_full,
                     "open-circuit voltage at soc 1 [V]. No effect below L2.")
      .def_readwrite("pack_v_empty", &P::pack_v_empty,
                     "open-circuit voltage at soc 0 [V]. No effect below L2.")
      .def_readwrite("pack_capacity_ah", &P::pack_capacity_ah, "[A h]. No effect below L2.")
      .def_readwrite("pack_internal_resistance", &P::pack_internal_resistance,
                     "[ohm]; produces sag under load. No effect below L2.")
      .def_readwrite("steer_max", &P::steer_max, "road wheel travel, symmetric magnitude [rad]")
      .def_readwrite("steer_rate_max", &P::steer_rate_max,
                     "servo slew limit [rad/s]. No effect below L2.")
      .def_readwrite("steer_bandwidth", &P::steer_bandwidth,
                     "servo second-order natural frequency [rad/s]. No effect below L2.")
      .def_readwrite("steer_damping", &P::steer_damping,
                     "servo damping ratio [-]; below 1 the servo overshoots. No effect below L2.")
      .def_readwrite("drag_coeff", &P::drag_coeff, "0.5 rho Cd A [kg/m]")
      .def_readwrite("roll_resist", &P::roll_resist, "[-]")
      .def_readwrite("v_eps", &P::v_eps, "slip-angle speed floor [m/s]. Numerical, not physical.")
      .def_readwrite("provenance", &P::provenance)
      .def_property_readonly("wheelbase", &P::wheelbase, "[m]")
      .def(
          "validate",
          [](const P& p) -> py::object {
            // Inside this lambda the name means the library's free function, which returns null
            // for a good set and a C string with the reason otherwise. In Python the sense of
            // truth is therefore inverted: if params.validate(): is entered when the parameters
            // are bad.
            const char* why = validate(p);
            if (why == nullptr) return py::none();
            return py::str(why);
          },
          "None if the parameters describe a possible object, otherwise the reason. This is a "
          "physical sanity check, not schema validation: competition legality is korvo_schema's "
          "job.")
      .def("__repr__", [](const P& p) {
        return "VehicleParams(mass=" + fmt(p.mass) + ", wheelbase=" + fmt(p.wheelbase()) +
               ", izz=" + fmt(p.izz) + ")";
      });
}

// korvo/state.hpp: VehicleState, DriveInput, StepDiagnostics.
void define_state(py::module_& m) {
  using S = VehicleState;
  py::class_<S> cls(m, "VehicleState", gc_support<S>(),
                    "One state for every tier, so a controller moves between tiers unchanged. "
                    "Trivially copyable.");
  // The setters here are guarded because a VehicleState is often a view of a live agent. copy()
  // and __copy__ return by value, so the result is a new object with no owner: it does not follow
  // the agent, and a policy may change it. Derived values such as yaw_rate, vx and vy have no
  // setter and change only through the stored fields.
  cls.def(py::init<>())
      .def_property("pos", member_getter(&S::pos), guarded_setter(cls, &S::pos),
                    "world position of the CoG [m]")
      .def_property("yaw", member_getter(&S::yaw), guarded_setter(cls, &S::yaw),
                    "heading, positive counter-clockwise [rad]")
      .def_property("pitch", member_getter(&S::pitch), guarded_setter(cls, &S::pitch),
                    "L3 only [rad]")
      .def_property("roll", member_getter(&S::roll), guarded_setter(cls, &S::roll), "L3 only [rad]")
      .def_property("vel_body", member_getter(&S::vel_body), guarded_setter(cls, &S::vel_body),
                    "body-frame velocity: x forward, y left [m/s]")
      .def_property("rates", member_getter(&S::rates), guarded_setter(cls, &S::rates),
                    "body roll, pitch and yaw rate [rad/s]")
      .def_property("steer", member_getter(&S::steer), guarded_setter(cls, &S::steer),
                    "ACHIEVED road wheel angle [rad]")
      .def_property("steer_rate", member_getter(&S::steer_rate),
                    guarded_setter(cls, &S::steer_rate), "L2 on [rad/s]")
      .def_property("soc", member_getter(&S::soc), guarded_setter(cls, &S::soc),
                    "fraction in [0, 1]")
      .def_property("pack_v", member_getter(&S::pack_v), guarded_setter(cls, &S::pack_v), "[V]")
      .def_property("omega_w", member_getter(&S::omega_w), guarded_setter(cls, &S::omega_w),
                    "wheel speeds, L2 on")
      .def_property("Fz", member_getter(&S::Fz), guarded_setter(cls, &S::Fz),
                    "vertical tyre loads, L2 on [N]")
      .def_property("alpha_lag", member_getter(&S::alpha_lag), guarded_setter(cls, &S::alpha_lag),
                    "lagged slip angle per wheel, L2 on [rad]")
      .def_property_readonly(
          "yaw_rate", [](const S& s) { return s.yaw_rate(); }, "[rad/s]")
      .def_property_readonly("vx", &S::vx, "[m/s]")
      .def_property_readonly("vy", &S::vy, "[m/s]")
      .def("speed", &S::speed, "[m/s]")
      .def("sideslip", &S::sideslip,
           "body slip angle, positive when the velocity is to the left [rad]")
      .def(
          "copy", [](const S& s) { return s; },
          "A snapshot. The type is trivially copyable, so this is a memcpy.")
      .def("__copy__", [](const S& s) { return s; })
      .def("__repr__", [](const S& s) {
        // The third component of rates is the yaw rate, the vector being ordered roll, pitch, yaw.
        // The height pos.z is left out, so two states that differ only there print alike.
        return "VehicleState(pos=(" + fmt(s.pos.x) + ", " + fmt(s.pos.y) + "), yaw=" + fmt(s.yaw) +
               ", vel_body=(" + fmt(s.vel_body.x) + ", " + fmt(s.vel_body.y) +
               "), yaw_rate=" + fmt(s.rates.z) + ", steer=" + fmt(s.steer) + ")";
      });

  py::class_<DriveInput>(m, "DriveInput",
                         "Commanded, pre-actuator. What was asked for, not what the car achieved.")
      .def(py::init<>())
      .def(py::init([](double steer_cmd, double accel_cmd) {
             // Steering comes first and acceleration second. Both are doubles, so swapping them
             // would still compile. DriveInput(0.1) does not fit the constructor without
             // arguments, falls through to this one, and gives steer_cmd 0.1 with accel_cmd 0.
             return DriveInput{steer_cmd, accel_cmd};
           }),
           py::arg("steer_cmd") = 0.0, py::arg("accel_cmd") = 0.0)
      .def_readwrite("steer_cmd", &DriveInput::steer_cmd, "road wheel angle, positive left [rad]")
      .def_readwrite("accel_cmd", &DriveInput::accel_cmd,
                     "longitudinal acceleration demand [m/s^2]")
      .def("__repr__", [](const DriveInput& u) {
        return "DriveInput(steer_cmd=" + fmt(u.steer_cmd) + ", accel_cmd=" + fmt(u.accel_cmd) + ")";
      });

  using D = StepDiagnostics;
  // Python can create an empty one and pass it to VehicleModel.step to be filled, but cannot write
  // the numbers itself. Comparisons with NaN are false, so load_transfer_lat > 0 gives False both
  // for no transfer and for a tier that cannot represent it; use isnan to tell them apart.
  py::class_<D>(m, "StepDiagnostics", gc_support<D>(),
                R"(Optional per-step diagnostics (CORE-12): why the car did what it did.

Quantities a tier cannot represent are NaN, never zero. A plot of L0 slip angles is empty, which is the correct answer to the question.)")
      .def(py::init<>())
      .def_readonly("alpha", &D::alpha, "per-wheel slip angle [rad]")
      .def_readonly("kappa", &D::kappa, "per-wheel slip ratio [-]")
      .def_readonly("fx", &D::fx, "[N]")
      .def_readonly("fy", &D::fy, "[N]")
      .def_readonly("fz", &D::fz, "[N]")
      .def_readonly("tyre_saturated", &D::tyre_saturated)
      .def_readonly("alpha_front", &D::alpha_front, "[rad]")
      .def_readonly("alpha_rear", &D::alpha_rear, "[rad]")
      .def_readonly("fy_front", &D::fy_front, "[N]")
      .def_readonly("fy_rear", &D::fy_rear, "[N]")
      .def_readonly("fz_front", &D::fz_front, "[N]")
      .def_readonly("fz_rear", &D::fz_rear, "[N]")
      .def_readonly("ax", &D::ax, "specific force [m/s^2]")
      .def_readonly("ay", &D::ay, "specific force [m/s^2]")
      .def_readonly("load_transfer_long", &D::load_transfer_long,
                    "[N]. NaN below L2, which cannot transfer load.")
      .def_readonly("load_transfer_lat", &D::load_transfer_lat, "[N]. NaN below L2.")
      .def_readonly("drive_torque", &D::drive_torque,
                    "total wheel torque the ESC delivered, after the curve, current and regen "
                    "limits [N m]. Negative when braking. NaN below L2, which has no ESC.")
      .def_readonly("pack_current", &D::pack_current,
                    "battery terminal current [A], positive discharging, negative charging under "
                    "regen. NaN below L2.")
      .def_readonly("steer_saturated", &D::steer_saturated)
      .def_readonly("accel_saturated", &D::accel_saturated)
      .def_readonly("speed_saturated", &D::speed_saturated)
      .def_readonly("esc_saturated", &D::esc_saturated,
                    "torque demand clipped by the ESC curve, current limit or regen limit. Always "
                    "False below L2.")
      .def_property_readonly(
          "tier", [](const D& d) { return static_cast<Tier>(d.tier); },
          "which tier produced these numbers, so a plot cannot be mislabelled");
}

// korvo/vehicle_model.hpp: VehicleModel.
void define_model(py::module_& m) {
  // No constructor is bound, so create is the way to obtain a model of one's own from Python. The
  // default integrator is converted to a Python object while this function runs, which requires
  // the Integrator enumeration to be registered already.
  py::class_<VehicleModel>(m, "VehicleModel", gc_support<VehicleModel>(),
                           "One interface for every tier. step is const and allocates nothing.")
      .def_static(
          "create",
          [](Tier tier, const VehicleParams& params, Integrator integrator) {
            return VehicleModel::create(tier, params, integrator);
          },
          py::arg("tier"), py::arg("params"), py::arg("integrator") = Integrator::kRK4,
          "Raises ValueError if the tier is not implemented or the parameters are physically "
          "impossible. An unimplemented tier is never silently substituted.")
      .def("step", &VehicleModel::step, py::arg("state"), py::arg("input"), py::arg("dt"),
           py::arg("diagnostics") = nullptr,
           "Advance state in place by dt. Passing diagnostics=None is the cheap path and does "
           "not change the trajectory.")
      .def_property_readonly("tier", &VehicleModel::tier)
      .def_property_readonly("integrator", &VehicleModel::integrator)
      // A copy: a model never changes after creation, so nothing written to
      // what this returns can reach it.
      .def_property_readonly("params", [](const VehicleModel& model) { return model.params(); })
      .def_property_readonly("state_dimension", &VehicleModel::state_dimension)
      .def("__repr__", [](const VehicleModel& model) {
        return std::string("VehicleModel(tier=") + to_string(model.tier()) +
               ", integrator=" + to_string(model.integrator()) + ")";
      });
}

// korvo/sim/rng.hpp: Rng, derive_seed.
void define_rng(py::module_& m) {
  // The default seed is the constant 0 and not a random value, so two generators made with Rng()
  // produce the same sequence. Overloads are told apart by argument count: uniform() and
  // uniform(lo, hi) work, while uniform(5) matches neither and raises TypeError. A negative seed
  // is refused too, as the parameter is unsigned.
  py::class_<Rng>(m, "Rng", gc_support<Rng>(),
                  "SplitMix64. Written out rather than taken from <random> because the standard "
                  "library's distributions are not specified to agree across implementations, "
                  "which would break the determinism claim.")
      .def(py::init<std::uint64_t>(), py::arg("seed") = 0)
      .def("next_u64", &Rng::next_u64)
      .def("uniform", py::overload_cast<>(&Rng::uniform), "[0, 1)")
      .def("uniform", py::overload_cast<double, double>(&Rng::uniform), py::arg("lo"),
           py::arg("hi"))
      .def("normal", py::overload_cast<>(&Rng::normal))
      .def("normal", py::overload_cast<double, double>(&Rng::normal), py::arg("mean"),
           py::arg("stddev"));

  // Plain addition would also make streams collide across runs: master seed 10 with index 1 and
  // master seed 11 with index 0 would both give 11.
  m.def("derive_seed", &derive_seed, py::arg("master_seed"), py::arg("stream_index"),
        "One agent's stream seed. Mixed rather than added, so adjacent agents do not get "
        "correlated streams.");
}

// korvo/sim/manifest.hpp: AgentManifest, RunManifest.
void define_manifest(py::module_& m) {
  // Only the name needs the tolerant text conversion, since it is the member a caller may have
  // supplied as arbitrary bytes. The other members use the ordinary conversion.
  py::class_<AgentManifest>(m, "AgentManifest")
      .def_property_readonly("name", text_getter(&AgentManifest::name))
      .def_readonly("tier", &AgentManifest::tier)
      .def_readonly("params_digest", &AgentManifest::params_digest)
      .def_readonly("seed", &AgentManifest::seed);

  using R = RunManifest;
  py::class_<R>(m, "RunManifest",
                "SIM-06. What was simulated and what it was simulated with. Its hash is what two "
                "parties compare when they disagree about a result.")
      .def_readonly("korvo_core_version", &R::korvo_core_version)
      .def_property_readonly("schema_version", text_getter(&R::schema_version))
      .def_readonly("dt", &R::dt)
      .def_readonly("steps", &R::steps)
      .def_readonly("integrator", &R::integrator)
      .def_readonly("master_seed", &R::master_seed)
      // A new list of views into the manifest's entries; each keeps the
      // manifest alive. The entries never move: the manifest is read-only here.
      .def_property_readonly(
          "agents",
          [](py::object self) {
            // The getter takes the Python object and not a const reference, because
            // reference_internal needs that object as the parent which each entry keeps alive.
            const R& r = self.cast<const R&>();
            py::list out;
            for (const AgentManifest& a : r.agents) {
              // The address must be that of the element in the vector, so the loop variable has to
              // stay a reference; with a copy, every view would point at a dead local. Appending
              // to or sorting the returned list affects only that list.
              out.append(py::cast(&a, py::return_value_policy::reference_internal, self));
            }
            return out;
          })
      .def_readonly("compiler_id", &R::compiler_id)
      .def_readonly("compiler_version", &R::compiler_version)
      .def_readonly("cxx_flags", &R::cxx_flags)
      .def_readonly("build_type", &R::build_type)
      .def_readonly("system_name", &R::system_name)
      .def_readonly("system_processor", &R::system_processor)
      .def_readonly("git_sha", &R::git_sha)
      .def_readonly("libc_id", &R::libc_id,
                    "The C library the run executed against, read at run time. The trajectory "
                    "hash tracks libm, so a run that differs here was never entitled to agree.")
      .def_readonly("libc_version", &R::libc_version,
                    "Version as the library reports it, e.g. '2.39'. Empty on platforms that offer "
                    "no runtime version.")
      .def_readonly("trajectory_hash", &R::trajectory_hash)
      .def_property_readonly("agent_trajectory_hashes",
                             [](const R& r) { return r.agent_trajectory_hashes; })
      .def("configuration_digest", &R::configuration_digest,
           "Digest of the setup, excluding the result. Two runs whose digests agree should "
           "produce the same trajectory hash.")
      .def("to_json", [](const R& r) { return text_to_python(r.to_json()); })
      .def("write", &R::write, py::arg("path"),
           "False if the file could not be written; does not raise, so a run that finished "
           "still reports its result.");
}

// korvo/sim/simulation.hpp: SimulationConfig, AgentSpec, Simulation.
void define_simulation(py::module_& m) {
  // The Simulation constructor takes its configuration by value, so changing this object
  // afterwards has no effect on a simulation already built from it.
  py::class_<SimulationConfig>(m, "SimulationConfig")
      .def(py::init<>())
      .def_readwrite("dt", &SimulationConfig::dt, "fixed step [s], default 1 kHz")
      .def_readwrite("integrator", &SimulationConfig::integrator)
      .def_readwrite("master_seed", &SimulationConfig::master_seed)
      .def_readwrite("hash_stride", &SimulationConfig::hash_stride)
      .def_property("schema_version", text_getter(&SimulationConfig::schema_version),
                    text_setter(&SimulationConfig::schema_version));

  // The policy may be a Python object that refers back to the spec, hence the visitor and clearer
  // given here. params and initial_state are read as views, so spec.params.mass = 3.0 edits the
  // spec in place. The owner of such a state view is the spec and not a simulation, so the write
  // guard lets changes through.
  py::class_<AgentSpec>(m, "AgentSpec", gc_support<AgentSpec, VisitSpec, ClearSpec>())
      .def(py::init<>())
      .def_property("name", text_getter(&AgentSpec::name), text_setter(&AgentSpec::name))
      .def_readwrite("tier", &AgentSpec::tier)
      .def_readwrite("params", &AgentSpec::params)
      .def_readwrite("initial_state", &AgentSpec::initial_state)
      .def_property(
          "policy", [](const AgentSpec& spec) { return policy_to_python_or_none(spec.policy); },
          [](AgentSpec& spec, const py::object& policy) {
            spec.policy = policy_from_python(policy);
          },
          "callable(state, time, rng) -> DriveInput. Must be a pure function of those three if "
          "the run is to replay.");

  // Views returned by state/diagnostics/model/rng refer into an agent, whose
  // address never changes; reference_internal makes each view keep the
  // simulation alive.
  constexpr auto view = py::return_value_policy::reference_internal;
  // The state binding selects the non-const overload, which is what lets Python write to an agent
  // between steps. Indices are unsigned, so -1 is refused with a TypeError and does not mean the
  // last agent. The default configuration is converted during registration, so SimulationConfig
  // has to be registered above.
  py::class_<Simulation>(m, "Simulation",
                         gc_support<Simulation, VisitSimulation, ClearSimulation>(),
                         "N agents, one fixed step, in lockstep. Every policy sees the world as it "
                         "was at the start of the step, so a result cannot depend on the order "
                         "agents were added in.")
      .def(py::init<SimulationConfig>(), py::arg("config") = SimulationConfig())
      .def("add_agent", &Simulation::add_agent, py::arg("spec"),
           "Returns the agent's index. No upper bound on the count.")
      .def("advance", &Simulation::advance, "One step for every agent.")
      .def(
          "run",
          [](Simulation& sim, std::uint64_t steps) {
            // The check is installed before the first step, since a long run gives Python no other
            // chance to act on Ctrl-C. After an interruption step_count tells how far the run got,
            // and the caller can ask for the remaining steps. A negative count is refused during
            // conversion.
            watch_signals(sim);
            sim.run(steps);
          },
          py::arg("steps"))
      .def(
          "run_for",
          [](Simulation& sim, double duration) {
            watch_signals(sim);
            sim.run_for(duration);
          },
          py::arg("duration"), "Rounds to whole steps: a partial step would be a second step size.")
      .def("reset", &Simulation::reset,
           "Back to the initial states, clock, hashes and random streams. Does not rebuild the "
           "models, so a reset run is the same run.")
      .def(
          "replay",
          [](Simulation& sim, const std::vector<DriveInput>& log) {
            watch_signals(sim);
            // The Python list was converted to a separate vector before this call, so the log
            // cannot change during the replay. Its layout is the one input_log returns: with three
            // agents, the input of agent 1 at step 2, both counted from zero, is entry 2 * 3 + 1 =
            // 7.
            sim.replay(log);
          },
          py::arg("log"),
          "Re-run from a recorded input sequence, ignoring the policies. What a leaderboard "
          "appeal does when the policies are gone.")
      .def_property_readonly("agent_count", &Simulation::agent_count)
      .def_property_readonly("time", &Simulation::time, "steps * dt, never an accumulated sum [s]")
      .def_property_readonly("step_count", &Simulation::step_count)
      .def_property_readonly("dt", &Simulation::dt)
      // Writes through this view are refused while the policies run.
      .def("state", py::overload_cast<std::size_t>(&Simulation::state), py::arg("index"), view)
      .def("diagnostics", &Simulation::diagnostics, py::arg("index"), view)
      .def("model", &Simulation::model, py::arg("index"), view)
      .def("rng", &Simulation::rng, py::arg("index"), view,
           "Refused while the policies run: a policy draws only from the rng it is given, a "
           "copy of its own stream that is written back after the call.")
      .def("first_non_finite_step", &Simulation::first_non_finite_step, py::arg("index"),
           "The step count after the first step that left this agent's state holding a value "
           "that is not finite (NaN or an infinity), 0 if its initial state held one, or None "
           "while every value has stayed finite. Cleared by reset.")
      .def("trajectory_hash", &Simulation::trajectory_hash)
      .def("agent_trajectory_hash", &Simulation::agent_trajectory_hash, py::arg("index"))
      .def("manifest", &Simulation::manifest)
      .def("set_input_logging", &Simulation::set_input_logging, py::arg("enabled"))
      .def_property_readonly("input_logging", &Simulation::input_logging)
      .def(
          "input_log", [](const Simulation& sim) { return sim.input_log(); },
          "Flat, step-major: entry (step * agent_count + agent).");
}

// korvo/sim/manoeuvres.hpp: step steer, speed hold, the conformance run.
void define_manoeuvres(py::module_& m) {
  py::class_<StepSteerSpec>(m, "StepSteerSpec")
      .def(py::init<>())
      .def_readwrite("target_speed", &StepSteerSpec::target_speed, "[m/s]")
      .def_readwrite("steer", &StepSteerSpec::steer, "[rad]")
      .def_readwrite("t_step", &StepSteerSpec::t_step, "[s]")
      .def_readwrite("speed_gain", &StepSteerSpec::speed_gain);

  // Going through policy_to_python registers the result, so assigning it to AgentSpec.policy
  // stores the C++ policy and the run does not call into the interpreter for that agent. The
  // default spec is one object made at registration and shared by all calls, which is harmless
  // because it is only read.
  m.def(
      "step_steer", [](const StepSteerSpec& spec) { return policy_to_python(step_steer(spec)); },
      py::arg("spec") = StepSteerSpec(),
      "The P0 exit-gate manoeuvre: straight run-up, then one steer step held to the end.");
  m.def("hold_speed", &hold_speed, py::arg("state"), py::arg("target"), py::arg("gain") = 4.0,
        "Proportional speed hold on the body longitudinal component.");

  py::class_<ConformanceSpec>(m, "ConformanceSpec")
      .def(py::init<>())
      .def_readwrite("tier", &ConformanceSpec::tier)
      .def_readwrite("integrator", &ConformanceSpec::integrator)
      .def_readwrite("dt", &ConformanceSpec::dt)
      .def_readwrite("duration", &ConformanceSpec::duration)
      .def_readwrite("initial_speed", &ConformanceSpec::initial_speed)
      .def_readwrite("seed", &ConformanceSpec::seed);

  // The published hashes belong to one exact scenario. A different step, duration, seed, tier or
  // integrator in the spec gives a different run, whose hash says nothing about theirs.
  m.def("make_conformance_run", &make_conformance_run, py::arg("spec") = ConformanceSpec(),
        "The canonical scenario behind the published reference hashes. Uses the VehicleParams "
        "defaults, which are PROVISIONAL and describe no measured car: it is a determinism "
        "check, not a physics claim.");
}

// korvo/sim/hash.hpp: TrajectoryHash, hash_text.
void define_hash(py::module_& m) {
  // The hash depends on the order of the updates, so a reimplementation must feed the same values
  // in the same sequence. Because it works on bit patterns, 0.0 and -0.0 give different hashes
  // although they compare equal. The three C++ overloads of update get separate Python names, so
  // the kind of data is chosen by the caller and not by argument conversion.
  py::class_<TrajectoryHash>(m, "TrajectoryHash",
                             "FNV-1a 64 over the bit patterns of the state doubles. Chosen for "
                             "being trivial to reimplement correctly elsewhere, since every "
                             "binding must agree with it digit for digit. Not cryptographic and "
                             "not used as such: it detects divergence, it does not resist "
                             "forgery.")
      .def(py::init<>())
      .def("update", py::overload_cast<double>(&TrajectoryHash::update), py::arg("value"))
      .def("update_state", py::overload_cast<const VehicleState&>(&TrajectoryHash::update),
           py::arg("state"))
      .def("update_text", py::overload_cast<const std::string&>(&TrajectoryHash::update),
           py::arg("text"))
      .def("value", &TrajectoryHash::value)
      .def("hex", &TrajectoryHash::hex);

  // The argument follows the strict rule for text: a str containing lone surrogates, such as an
  // agent name read back from undecodable bytes, has to be encoded to bytes first.
  m.def("hash_text", &hash_text, py::arg("text"));
}

// invalid-argument becomes ValueError and out-of-range IndexError, texts
// unchanged; everything else keeps the binding layer's own mapping.
void define_exception_translator() {
  // pybind11 tries the most recently registered translator first. An exception that matches
  // neither handler leaves the lambda and passes to the next translator, so Python errors and the
  // std::logic_error of the write guard keep their usual mapping. The message is copied into the
  // Python exception, so it outlives the C++ one.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const std::invalid_argument& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::out_of_range& e) {
      PyErr_SetString(PyExc_IndexError, e.what());
    }
  });
}

void register_korvo(py::module_& m) {
  m.doc() =
      "Bindings for korvo_core and korvo_sim.\n\nImport the `korvo` package rather than this "
      "module directly; this is the extension it is built on.";
  // Both attributes come from the same constant, so they cannot disagree.
  m.attr("__version__") = kVersion;
  m.attr("core_version") = kVersion;
  // The order matters because default arguments are converted to Python objects at registration,
  // and a type not yet registered makes the import fail. The enumerations therefore precede
  // define_model, which uses Integrator::kRK4 as a default. Registering a class before the
  // functions that mention it also gives their signatures its Python name.
  define_vec3(m);
  define_enums(m);
  define_tyre(m);
  define_params(m);
  define_state(m);
  define_model(m);
  define_rng(m);
  define_manifest(m);
  define_simulation(m);
  define_manoeuvres(m);
  define_hash(m);
  define_exception_translator();
  // Runs after all the define functions, when the classes are already attributes of the module it
  // receives. A class added below this line would come too late for it.
  korvo::bindings::refuse_bare_new(m);
}

}  // namespace

// The name must equal the file name of the extension, because Python looks for an initialisation
// function built from it. A C++ exception thrown during registration surfaces as an ImportError,
// so a mistake in the order above shows at import and not at first use.
PYBIND11_MODULE(_korvo, m) {
  register_korvo(m);
}
