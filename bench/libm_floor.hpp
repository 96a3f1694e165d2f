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

// When a call's result is ready: zero bits that the processor has only once
// the result is. ORed into a later argument, they make that argument wait for
// the result and leave its value as it is.
using Ready = __m128d;

// The arguments and results of one floor. Free: every call is independent of
// every other, so the processor overlaps them as far as it can, which no step
// can match. Chained: every argument waits for the results of the calls the
// step computes it from (within an evaluation and through the state of the
// integration's earlier stages) and for no others, while the step's own
// arithmetic between the calls costs nothing; no step that evaluates its
// formulas can beat that either, so the chained floor is a floor too, and the
// step over it is what the step's own arithmetic adds. The wait is a bitwise
// AND of the result with an opaque zero, ORed into the argument: real for the
// processor and about a cycle long.
template <bool kChained>
class Calls {
 public:
  Calls() { asm volatile("" : "+x"(zero_)); }

  // Nothing to wait for, and both of two things.
  static Ready none() { return _mm_setzero_pd(); }
  static Ready both(Ready a, Ready b) { return _mm_or_pd(a, b); }

  // Argument value v, once `after` is ready.
  double arg(double v, Ready after) {
    v = opaque(v);
    if constexpr (kChained) v = _mm_cvtsd_f64(_mm_or_pd(_mm_set_sd(v), after));
    return v;
  }

  // A call's result: kept, and when it is ready.
  Ready result(double r) {
    keep(r);
    if constexpr (kChained) return _mm_and_pd(_mm_set_sd(r), zero_);
    return none();
  }

  // The sine and cosine of one argument, which the compiler makes one sincos
  // call, as it does in the models.
  Ready sincos(double a, Ready after) {
    const double v = arg(a, after);
    const double s = std::sin(v);
    const double c = std::cos(v);
    return both(result(s), result(c));
  }

 private:
  __m128d zero_ = _mm_setzero_pd();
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

// wrap_to_pi of the heading, once the heading is ready: a sine-cosine pair,
// then an atan2 of it.
template <bool kChained>
void floor_wrap(const FloorArgs& a, Ready heading, Calls<kChained>& x) {
  const Ready pair = x.sincos(a.yaw, heading);
  x.result(std::atan2(x.arg(a.wrap_sin, pair), x.arg(a.wrap_cos, pair)));
}

// L0: the entry speed's hypot; the steering geometry's tan, atan2 and the
// sideslip's sine-cosine pair, each on the one before; one sine-cosine pair of
// the course per evaluation (of the semi-implicit scheme's two, only the second
// is made), on the sideslip and, after the first stage, on the heading the yaw
// rate has moved; the heading wrap. Diagnostics make no call.
template <bool kChained>
void floor_l0(const FloorArgs& a, Integrator integrator, Calls<kChained>& x) {
  using C = Calls<kChained>;
  const Ready speed = x.result(std::hypot(x.arg(a.vx, C::none()), x.arg(a.vy, C::none())));
  const Ready tan = x.result(std::tan(x.arg(a.delta, C::none())));
  const Ready beta =
      x.result(std::atan2(x.arg(a.lr_tan_delta, tan), x.arg(a.wheelbase, C::none())));
  const Ready sideslip = x.sincos(a.beta, beta);
  // The yaw rate, v cos(beta) tan(delta) / L.
  const Ready yaw_rate = C::both(C::both(speed, tan), sideslip);
  // The semi-implicit scheme's course is that of the heading it started from.
  x.sincos(a.course, beta);
  if (integrator == Integrator::kRK4) {
    for (int k = 1; k < 4; ++k) x.sincos(a.course, C::both(beta, yaw_rate));
  }
  floor_wrap(a, yaw_rate, x);
}

// The velocity rates of L1 at a state whose velocities are ready at `vel`: the
// speed floor's fmax, two atan2 for the axle slip angles on it and the rolling
// resistance's tanh. When the rates are ready. A whole evaluation adds the
// heading's sine-cosine pair, once the heading is ready.
template <bool kChained>
Ready floor_l1_velocity_rates(const FloorArgs& a, Ready vel, Calls<kChained>& x) {
  using C = Calls<kChained>;
  const Ready vx_safe = x.result(std::fmax(x.arg(a.v_eps, C::none()), x.arg(a.vx, vel)));
  const Ready floored = C::both(vel, vx_safe);
  const Ready front = x.result(std::atan2(x.arg(a.vy_front, vel), x.arg(a.vx, floored)));
  const Ready rear = x.result(std::atan2(x.arg(a.vy_rear, vel), x.arg(a.vx, floored)));
  const Ready roll = x.result(std::tanh(x.arg(a.tanh_arg, vel)));
  return C::both(C::both(vel, front), C::both(rear, roll));
}

template <bool kChained>
Ready floor_l1_evaluation(const FloorArgs& a, Ready vel, Ready heading, Calls<kChained>& x) {
  const Ready rates = floor_l1_velocity_rates(a, vel, x);
  x.sincos(a.yaw, heading);
  return rates;
}

// L1: the steer angle's sine-cosine pair once per step; the integration's
// evaluations, each on the velocity rates of the one before, its heading on
// the velocities of the one before (of the semi-implicit scheme's first only
// the velocity rates are read, of its second only the position rates: the
// heading's sine-cosine pair); then, both on the
// integrated state, the heading wrap and with diagnostics the velocity rates.
template <bool kChained>
void floor_l1(const FloorArgs& a, Integrator integrator, bool diagnostics, Calls<kChained>& x) {
  using C = Calls<kChained>;
  x.sincos(a.delta, C::none());
  Ready vel = C::none();  // the velocities of the stage's state
  Ready heading = C::none();
  if (integrator == Integrator::kSemiImplicitEuler) {
    // The first evaluation's position rates are never read, and the compiler
    // drops them.
    vel = floor_l1_velocity_rates(a, vel, x);
    x.sincos(a.yaw, heading);
    heading = vel;
  } else {
    for (int k = 0; k < 4; ++k) {
      const Ready rates = floor_l1_evaluation(a, vel, heading, x);
      heading = vel;
      vel = rates;
    }
  }
  floor_wrap(a, heading, x);
  if (diagnostics) floor_l1_velocity_rates(a, vel, x);
}

// When the parts of an L2 state are ready: the velocities, each wheel's tyre
// lag and the heading. The steer angle and servo rate never wait: no call
// enters them.
struct L2Ready {
  Ready vel;
  Ready lag[4];
  Ready heading;
};

// One L2 force evaluation at state q. What its two force passes share, once:
// the steer angle's sine-cosine pair; per wheel the speed floor's fmax and the
// Magic Formula's atan, atan and sin at the lagged slip angle, each on the one
// before; the rolling resistance's tanh. Per pass, per wheel, one friction
// ellipse's hypot, where the demand is not well inside the ellipse, on the
// wheel's Magic Formula. Only the second pass makes pow calls, on the loads
// that the first pass's specific force gives: per wheel the load factor shared
// by the peak forces, and the slip-stiffness scale where it is read (the
// benchmarked car's open differential reads none within the integration, the
// wheel speeds after it read all four). Per wheel the slip angle's atan2 on the
// speed floor. The first pass's loads are the static ones, whose budgets are
// constants of the model. When the forces are ready; the slip angles' readiness
// goes to alpha.
template <bool kChained>
Ready floor_l2_forces(const FloorArgs& a, const L2Ready& q, bool slip_stiffness, Calls<kChained>& x,
                      Ready* alpha) {
  using C = Calls<kChained>;
  const Ready steer = x.sincos(a.delta, C::none());
  Ready vx_safe[4];
  Ready shape[4];
  for (unsigned i = 0; i < kWheelCount; ++i) {
    vx_safe[i] = x.result(std::fmax(x.arg(a.vxw[i], q.vel), x.arg(a.v_eps, C::none())));
    const Ready atan_bx = x.result(std::atan(x.arg(a.bx[i], q.lag[i])));
    const Ready inner = x.result(std::atan(x.arg(a.mf_inner[i], atan_bx)));
    shape[i] = x.result(std::sin(x.arg(a.mf_outer[i], inner)));
  }
  const Ready roll = x.result(std::tanh(x.arg(a.tanh_arg, q.vel)));
  // The first pass's specific force, on which the loads depend.
  Ready specific = C::both(C::both(q.vel, steer), roll);
  for (unsigned i = 0; i < kWheelCount; ++i) {
    specific = C::both(specific, shape[i]);
    if (a.ellipse_length[i]) {
      specific = C::both(specific,
                         x.result(std::hypot(x.arg(a.nx[i], shape[i]), x.arg(a.ny[i], shape[i]))));
    }
  }
  Ready forces = specific;
  Ready budget[4];
  for (unsigned i = 0; i < kWheelCount; ++i) {
    budget[i] = x.result(std::pow(x.arg(a.fz[i], specific), x.arg(a.one_minus_k[i], C::none())));
    if (slip_stiffness) {
      forces = C::both(forces, x.result(std::pow(x.arg(a.fz_ratio[i], specific),
                                                 x.arg(a.one_minus_k[i], C::none()))));
    }
    forces = C::both(forces, budget[i]);
  }
  for (unsigned i = 0; i < kWheelCount; ++i) {
    const Ready floored = C::both(q.vel, vx_safe[i]);
    alpha[i] = x.result(std::atan2(x.arg(a.vyw[i], q.vel), x.arg(a.vxw[i], floored)));
  }
  for (unsigned i = 0; i < kWheelCount; ++i) {
    if (a.ellipse_length[i]) {
      const Ready demand = C::both(budget[i], shape[i]);
      forces =
          C::both(forces, x.result(std::hypot(x.arg(a.nx[i], demand), x.arg(a.ny[i], demand))));
    }
  }
  return forces;
}

// One L2 right-hand side at state q: the forces, the heading's sine-cosine
// pair and per wheel the relaxation speed floor's fmax. When its rates are
// ready: the velocities' on the forces, each lag's on its slip angle, its
// relaxation speed and the lag itself.
template <bool kChained>
L2Ready floor_l2_evaluation(const FloorArgs& a, const L2Ready& q, Calls<kChained>& x) {
  using C = Calls<kChained>;
  Ready alpha[4];
  L2Ready rates;
  rates.vel = floor_l2_forces(a, q, false, x, alpha);
  x.sincos(a.yaw, q.heading);
  for (unsigned i = 0; i < kWheelCount; ++i) {
    const Ready relax =
        x.result(std::fmax(std::fabs(x.arg(a.vxw[i], q.vel)), x.arg(a.v_eps, C::none())));
    rates.lag[i] = C::both(C::both(alpha[i], relax), C::both(q.lag[i], q.vel));
  }
  rates.heading = q.vel;  // the heading's rate is the yaw rate
  return rates;
}

// L2: the ESC budget's two fmin per step (the pack sag's square root is an
// instruction, not a call); the integration's right-hand sides, each on the
// state the one before moved (the semi-implicit scheme's second needs the
// position rates alone: the heading's sine-cosine pair); then, both on the
// integrated state, the heading wrap and the forces that refresh loads and
// wheel speeds. Diagnostics make no call.
template <bool kChained>
void floor_l2(const FloorArgs& a, Integrator integrator, Calls<kChained>& x) {
  using C = Calls<kChained>;
  x.result(std::fmin(x.arg(a.drive_curve, C::none()), x.arg(a.drive_cap, C::none())));
  x.result(std::fmin(x.arg(a.drive_curve, C::none()), x.arg(a.drive_cap, C::none())));
  L2Ready q{C::none(), {C::none(), C::none(), C::none(), C::none()}, C::none()};
  if (integrator == Integrator::kSemiImplicitEuler) {
    const L2Ready rates = floor_l2_evaluation(a, q, x);
    x.sincos(a.yaw, q.heading);
    // The velocities and lags moved; the heading then moves with the new yaw rate.
    q = rates;
    q.heading = rates.vel;
  } else {
    for (int k = 0; k < 4; ++k) q = floor_l2_evaluation(a, q, x);
  }
  floor_wrap(a, q.heading, x);
  Ready alpha[4];
  floor_l2_forces(a, q, true, x, alpha);
}

// The floor of one step of the given tier, integrator and diagnostics setting.
template <bool kChained>
void floor_step(Tier tier, Integrator integrator, bool diagnostics, const FloorArgs& a) {
  Calls<kChained> x;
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
