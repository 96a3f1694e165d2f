#pragma once

// Floors of the model steps: for each tier, integrator and diagnostics
// setting, exactly the C maths library calls one step makes, on arguments of
// the same kind, and nothing else. A step can never be cheaper than its floor;
// step time over floor time is what the step's own arithmetic and bookkeeping
// cost on top of the maths library.
//
// The counts are those of the compiled step (see count_libm_calls.sh, which
// compares them under ltrace), not of the source text: with -fno-math-errno the
// compiler makes a call with repeated arguments once, and it drops the sine and
// cosine of an evaluation whose position derivatives the scheme never reads.

#include <emmintrin.h>

#include <cmath>

#include "korvo/integrator.hpp"
#include "korvo/load_transfer.hpp"
#include "korvo/params.hpp"
#include "korvo/state.hpp"
#include "korvo/tyre.hpp"
#include "korvo/vehicle_model.hpp"

namespace korvo::bench {

// A value the compiler must treat as unknown at every use, so no call on it
// is folded, merged or moved out of the loop. Costs no instruction.
inline double opaque(double v) {
  asm volatile("" : "+x"(v));
  return v;
}

// A result the compiler must treat as used. Costs no instruction.
inline void keep(double v) {
  asm volatile("" : : "x"(v));
}

// The arguments and results of one floor. Free: every call is independent of
// every other, so the processor overlaps them as far as it can, which no step
// can match. Staged: every argument of an integration stage depends on every
// result of the stages before it, as the stage's state does; the calls within a
// stage, and those that need no stage's result, stay independent. That is a
// dependency the step cannot escape, and still fewer than it has, so the staged
// floor stays a floor. The dependency is a bitwise AND of each result with an
// opaque zero, ORed into a later argument: real for the processor, about a
// cycle long, and it leaves every argument's value unchanged.
template <bool kStaged>
class Calls {
 public:
  Calls() { asm volatile("" : "+x"(zero_)); }

  double arg(double v) {
    v = opaque(v);
    if constexpr (kStaged) v = _mm_cvtsd_f64(_mm_or_pd(_mm_set_sd(v), ready_));
    return v;
  }

  void result(double r) {
    keep(r);
    if constexpr (kStaged) pending_ = _mm_or_pd(pending_, _mm_and_pd(_mm_set_sd(r), zero_));
  }

  // The end of a stage: later arguments wait for every result so far.
  void next_stage() {
    if constexpr (kStaged) ready_ = pending_;
  }

  // The sine and cosine of one argument, which the compiler makes one sincos
  // call, as it does in the models.
  void sincos(double a) {
    const double v = arg(a);
    const double s = std::sin(v);
    const double c = std::cos(v);
    result(s);
    result(c);
  }

 private:
  __m128d zero_ = _mm_setzero_pd();
  __m128d pending_ = _mm_setzero_pd();
  __m128d ready_ = _mm_setzero_pd();
};

// Arguments of the kind the calls of one step see, taken from a car that has
// run a while under the benchmark's command. Each is computed here, once, so a
// floor only loads its arguments; the calls are independent of each other,
// which lets the processor overlap them more than the step's chains allow, so
// the floor errs on the fast side.
struct FloorArgs {
  double vx = 0.0;        // body longitudinal velocity [m/s]
  double vy = 0.0;        // body lateral velocity [m/s]
  double delta = 0.0;     // steer angle [rad]
  double yaw = 0.0;       // heading [rad]
  double wrap_sin = 0.0;  // sine and cosine of the heading, for wrap_to_pi
  double wrap_cos = 0.0;
  double tanh_arg = 0.0;  // vx / v_eps
  double v_eps = 0.0;     // speed floor [m/s]
  // L0 steering geometry and course
  double lr_tan_delta = 0.0;
  double wheelbase = 0.0;
  double beta = 0.0;
  double course = 0.0;
  // L1 axle slip angles: atan2(lateral patch velocity, vx)
  double vy_front = 0.0;
  double vy_rear = 0.0;
  // L2, per wheel
  double vxw[4] = {};  // patch velocity along body x [m/s]
  double vyw[4] = {};  // patch velocity along body y [m/s]
  double fz[4] = {};   // load [N]
  double one_minus_k[4] = {};
  double fz_ratio[4] = {};      // fz / fz_nom
  double bx[4] = {};            // B times the lagged slip angle
  double mf_inner[4] = {};      // second atan's argument
  double mf_outer[4] = {};      // sin's argument
  double nx[4] = {};            // demand over budget, longitudinal
  double ny[4] = {};            // demand over budget, lateral
  bool ellipse_length[4] = {};  // the demand is not well inside, so its length is taken
  double drive_curve = 0.0;     // ESC torque-speed line [N m]
  double drive_cap = 0.0;       // ESC current cap [N m]
};

// Runs a car of the given tier with RK4 for 2 s under command u from 5 m/s and
// reads the arguments off its state, which goes to *warmed when asked for: the
// state the benchmarked steps start from.
inline FloorArgs floor_args(Tier tier, const DriveInput& u, VehicleState* warmed = nullptr) {
  const VehicleParams p;
  auto model = VehicleModel::create(tier, p, Integrator::kRK4);
  VehicleState s;
  s.vel_body.x = 5.0;
  for (int i = 0; i < 2000; ++i) model->step(s, u, 0.001, nullptr);
  if (warmed != nullptr) *warmed = s;

  FloorArgs a;
  a.vx = s.vel_body.x;
  a.vy = s.vel_body.y;
  a.delta = (tier == Tier::L2_DoubleTrack) ? s.steer : u.steer_cmd;
  a.yaw = s.yaw;
  a.wrap_sin = std::sin(s.yaw);
  a.wrap_cos = std::cos(s.yaw);
  a.tanh_arg = s.vel_body.x / p.v_eps;
  a.v_eps = p.v_eps;
  a.lr_tan_delta = p.lr * std::tan(a.delta);
  a.wheelbase = p.lf + p.lr;
  a.beta = std::atan2(a.lr_tan_delta, a.wheelbase);
  a.course = s.yaw + a.beta;
  a.vy_front = s.vel_body.y + p.lf * s.rates.z;
  a.vy_rear = s.vel_body.y - p.lr * s.rates.z;

  const WheelLoads statics = static_loads(p);
  for (unsigned i = 0; i < kWheelCount; ++i) {
    const bool front = i < 2;
    const double x = front ? p.lf : -p.lr;
    const double track = front ? p.track_front : p.track_rear;
    const double y = (i == kFrontLeft || i == kRearLeft) ? 0.5 * track : -0.5 * track;
    const TyreCoefficients& t = front ? p.tyre_front : p.tyre_rear;
    const MfLite tyre = make_mf_lite(t, 0.5 * (front ? p.c_alpha_f : p.c_alpha_r), statics.fz[i]);
    a.vxw[i] = s.vel_body.x - y * s.rates.z;
    a.vyw[i] = s.vel_body.y + x * s.rates.z;
    a.fz[i] = s.Fz[i];
    a.one_minus_k[i] = 1.0 - t.k_mu;
    a.fz_ratio[i] = s.Fz[i] / statics.fz[i];
    a.bx[i] = tyre.b * s.alpha_lag[i];
    a.mf_inner[i] = a.bx[i] - (a.bx[i] - std::atan(a.bx[i])) * tyre.e;
    a.mf_outer[i] = std::atan(a.mf_inner[i]) * tyre.c;
    const double fy_max = peak_lateral_force(tyre, s.Fz[i]);
    a.ny[i] = (fy_max > 0.0) ? mf_lite_fy(tyre, s.alpha_lag[i], s.Fz[i]) / fy_max : 0.0;
    // Only the rear wheels drive.
    a.nx[i] = front ? 0.0 : 0.2;
    a.ellipse_length[i] = !(a.nx[i] * a.nx[i] + a.ny[i] * a.ny[i] <= 0.99);
  }
  a.drive_curve = p.torque_stall;
  a.drive_cap = p.current_max * p.torque_per_amp;
  return a;
}

// Evaluations of the derivative in the integration itself.
inline int integration_stages(Integrator integrator) {
  return (integrator == Integrator::kRK4) ? 4 : 2;
}

// Force evaluations of one L2 step: every integration stage but the
// semi-implicit scheme's second, which needs the position rates alone, and
// one at the new state.
inline int l2_force_evaluations(Integrator integrator) {
  return (integrator == Integrator::kRK4) ? 5 : 2;
}

// wrap_to_pi of the heading: a sine-cosine pair and an atan2.
template <bool kStaged>
void floor_wrap(const FloorArgs& a, Calls<kStaged>& x) {
  x.sincos(a.yaw);
  x.result(std::atan2(x.arg(a.wrap_sin), x.arg(a.wrap_cos)));
}

// L0: the entry speed's hypot; the steering geometry's tan, atan2 and the
// sideslip's sine-cosine pair, each on the one before; one sine-cosine pair of
// the course per evaluation (of the semi-implicit scheme's two, only the second
// is made), which no other evaluation's call feeds; the heading wrap.
// Diagnostics make no call.
template <bool kStaged>
void floor_l0(const FloorArgs& a, Integrator integrator, Calls<kStaged>& x) {
  x.result(std::hypot(x.arg(a.vx), x.arg(a.vy)));
  x.result(std::tan(x.arg(a.delta)));
  x.next_stage();
  x.result(std::atan2(x.arg(a.lr_tan_delta), x.arg(a.wheelbase)));
  x.next_stage();
  x.sincos(a.beta);
  x.next_stage();
  const int course_pairs = (integrator == Integrator::kRK4) ? 4 : 1;
  for (int k = 0; k < course_pairs; ++k) x.sincos(a.course);
  floor_wrap(a, x);
}

// One L1 evaluation: the speed floor's fmax, two atan2 for the axle slip
// angles, the rolling resistance's tanh and the heading's sine-cosine pair.
template <bool kStaged>
void floor_l1_evaluation(const FloorArgs& a, Calls<kStaged>& x) {
  x.result(std::fmax(x.arg(a.v_eps), x.arg(a.vx)));
  x.result(std::atan2(x.arg(a.vy_front), x.arg(a.vx)));
  x.result(std::atan2(x.arg(a.vy_rear), x.arg(a.vx)));
  x.result(std::tanh(x.arg(a.tanh_arg)));
  x.sincos(a.yaw);
}

// L1: the steer angle's sine-cosine pair once per step; the integration's
// evaluations (the semi-implicit scheme's second needs the position rates
// alone: the heading's sine-cosine pair); then, both on the integrated state,
// the heading wrap and with diagnostics one more evaluation.
template <bool kStaged>
void floor_l1(const FloorArgs& a, Integrator integrator, bool diagnostics, Calls<kStaged>& x) {
  x.sincos(a.delta);
  for (int k = 0; k < integration_stages(integrator); ++k) {
    if (integrator == Integrator::kSemiImplicitEuler && k == 1) {
      x.sincos(a.yaw);
    } else {
      floor_l1_evaluation(a, x);
    }
    x.next_stage();
  }
  floor_wrap(a, x);
  if (diagnostics) floor_l1_evaluation(a, x);
}

// One L2 force evaluation. What its two force passes share, once: the steer
// angle's sine-cosine pair; per wheel the speed floor's fmax, the slip angle's
// atan2 and the Magic Formula's two atan and sin at the lagged slip angle; the
// rolling resistance's tanh. Per pass, per wheel, one friction ellipse's
// hypot, where the demand is not well inside the ellipse. Only the second
// pass makes pow calls: per wheel the load factor shared by the peak forces,
// and the slip-stiffness scale where it is read (the benchmarked car's open
// differential reads none within the integration, the wheel speeds after it
// read all four). The first pass's loads are the static ones, whose budgets
// are constants of the model.
template <bool kStaged>
void floor_l2_forces(const FloorArgs& a, bool slip_stiffness, Calls<kStaged>& x) {
  x.sincos(a.delta);
  for (unsigned i = 0; i < kWheelCount; ++i) {
    x.result(std::fmax(x.arg(a.vxw[i]), x.arg(a.v_eps)));
    x.result(std::atan2(x.arg(a.vyw[i]), x.arg(a.vxw[i])));
    x.result(std::atan(x.arg(a.bx[i])));
    x.result(std::atan(x.arg(a.mf_inner[i])));
    x.result(std::sin(x.arg(a.mf_outer[i])));
  }
  x.result(std::tanh(x.arg(a.tanh_arg)));
  for (unsigned pass = 0; pass < 2; ++pass) {
    for (unsigned i = 0; i < kWheelCount; ++i) {
      if (pass == 1) {
        x.result(std::pow(x.arg(a.fz[i]), x.arg(a.one_minus_k[i])));
        if (slip_stiffness) x.result(std::pow(x.arg(a.fz_ratio[i]), x.arg(a.one_minus_k[i])));
      }
      if (a.ellipse_length[i]) x.result(std::hypot(x.arg(a.nx[i]), x.arg(a.ny[i])));
    }
  }
}

// One L2 right-hand side: the forces, the heading's sine-cosine pair and per
// wheel the relaxation speed floor's fmax.
template <bool kStaged>
void floor_l2_evaluation(const FloorArgs& a, Calls<kStaged>& x) {
  floor_l2_forces(a, false, x);
  x.sincos(a.yaw);
  for (unsigned i = 0; i < kWheelCount; ++i) {
    x.result(std::fmax(std::fabs(x.arg(a.vxw[i])), x.arg(a.v_eps)));
  }
}

// L2: the ESC budget's two fmin per step (the pack sag's square root is an
// instruction, not a call); the integration's right-hand sides (the
// semi-implicit scheme's second needs the position rates alone: the heading's
// sine-cosine pair); then, both on the integrated state, the heading wrap and
// the forces that refresh loads and wheel speeds. Diagnostics make no call.
template <bool kStaged>
void floor_l2(const FloorArgs& a, Integrator integrator, Calls<kStaged>& x) {
  x.result(std::fmin(x.arg(a.drive_curve), x.arg(a.drive_cap)));
  x.result(std::fmin(x.arg(a.drive_curve), x.arg(a.drive_cap)));
  for (int k = 0; k < integration_stages(integrator); ++k) {
    if (integrator == Integrator::kSemiImplicitEuler && k == 1) {
      x.sincos(a.yaw);
    } else {
      floor_l2_evaluation(a, x);
    }
    x.next_stage();
  }
  floor_wrap(a, x);
  floor_l2_forces(a, true, x);
}

// The floor of one step of the given tier, integrator and diagnostics setting.
template <bool kStaged>
void floor_step(Tier tier, Integrator integrator, bool diagnostics, const FloorArgs& a) {
  Calls<kStaged> x;
  switch (tier) {
    case Tier::L0_Kinematic:
      floor_l0(a, integrator, x);
      break;
    case Tier::L1_Bicycle:
      floor_l1(a, integrator, diagnostics, x);
      break;
    default:
      floor_l2(a, integrator, x);
      break;
  }
}

}  // namespace korvo::bench
