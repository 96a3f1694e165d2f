#include <array>
#include <cmath>
#include <memory>

#include "korvo/conventions.hpp"
#include "korvo/integrator.hpp"
#include "korvo/load_transfer.hpp"
#include "korvo/math.hpp"
#include "korvo/relaxation.hpp"
#include "korvo/tyre.hpp"
#include "models_internal.hpp"

namespace korvo::internal {
namespace {

// State vector: the velocity-like entries 0 to 8 first (the semi-implicit
// scheme advances them first), then the position-like entries 9 to 12.
constexpr std::size_t kVx = 0;         // body longitudinal velocity [m/s]
constexpr std::size_t kVy = 1;         // body lateral velocity, positive left [m/s]
constexpr std::size_t kR = 2;          // yaw rate, positive counter-clockwise [rad/s]
constexpr std::size_t kLag0 = 3;       // lagged slip angle of wheel 0; + WheelIndex [rad]
constexpr std::size_t kSteerRate = 7;  // servo state: rate of the road-wheel angle [rad/s]
constexpr std::size_t kSoc = 8;        // battery state of charge [-]
constexpr std::size_t kX = 9;          // world x of the CoG [m]
constexpr std::size_t kY = 10;         // world y of the CoG [m]
constexpr std::size_t kYaw = 11;       // heading, positive counter-clockwise [rad]
constexpr std::size_t kSteer = 12;     // achieved road-wheel angle, positive left [rad]
constexpr std::size_t kN = 13;
constexpr std::size_t kNVel = 9;

// Constant over one step, shared by every derivative evaluation.
struct StepConstants {
  double delta_cmd = 0.0;      // servo target, the clamped steer command [rad]
  double fx_demand = 0.0;      // total longitudinal force demand at the patches [N]
  double front_share = 0.0;    // share of fx_demand driven through the front axle [-]
  double rear_share = 0.0;     // share driven through the rear axle [-]
  double soc_rate = 0.0;       // d(soc)/dt [1/s]
  MfLite tyre_front;           // front tyre built for this step
  MfLite tyre_rear;            // rear tyre built for this step
  double c_kappa_front = 0.0;  // slip stiffness of one front tyre at fz_nom_front [N]
  double c_kappa_rear = 0.0;   // slip stiffness of one rear tyre at fz_nom_rear [N]
  double fz_nom_front = 0.0;   // static load of one front tyre [N]
  double fz_nom_rear = 0.0;    // static load of one rear tyre [N]
};

// Every wheel.
constexpr std::array<bool, 4> kEveryWheel{true, true, true, true};

// One wheel's friction budget and slip stiffness at its present load.
struct WheelBudget {
  double fx_max = 0.0;   // peak longitudinal force [N]
  double fy_max = 0.0;   // peak lateral force [N]
  double c_kappa = 0.0;  // longitudinal slip stiffness [N]
};

// What both force passes of one right-hand side share: everything that
// depends on the state and the step alone, not on the loads. Computed once
// per right-hand side from the same operands each pass would use, so each
// pass sees the same bits it would compute itself. Scratch: every field is
// written before it is read, so none is initialised.
struct Kinematics {
  double cos_delta;  // of the steer angle
  double sin_delta;
  std::array<double, 4> vxw;      // raw patch velocity along body x [m/s]
  std::array<double, 4> vyw;      // patch velocity along body y [m/s]
  std::array<double, 4> vx_safe;  // vxw at least v_eps from zero, sign kept [m/s]
  std::array<double, 4> alpha;    // instantaneous kinematic slip angle [rad]
  std::array<double, 4> shape;    // Magic Formula shape at the lagged slip angle [-]
  double f_resist;                // drag plus rolling resistance along body x [N]
};

// Results of one force evaluation; every evaluation writes every field but the
// slip ratios, which only the evaluation after the step writes. Scratch, so
// not initialised.
// Per-wheel arrays are indexed by WheelIndex.
struct Forces {
  std::array<double, 4> alpha;     // instantaneous kinematic slip angle [rad]
  std::array<double, 4> kappa;     // slip ratio implied by the delivered fx [-]
  std::array<double, 4> fx;        // delivered longitudinal force, wheel frame [N]
  std::array<double, 4> fy;        // delivered lateral force, wheel frame [N]
  std::array<double, 4> fz;        // vertical load used [N]
  std::array<double, 4> vx_wheel;  // raw patch velocity along body x [m/s]
  std::array<bool, 4> saturated;   // the ellipse scaled the demand back, or had no budget
  double ax;                       // longitudinal specific force [m/s^2]
  double ay;                       // lateral specific force [m/s^2]
  double mz;                       // yaw moment about the CoG [N m]
  double transfer_long;            // from the loads used [N]
  double transfer_lat;             // from the loads used [N]
};

// Four contact patches with MF-lite tyres, quasi-static load transfer, tyre
// relaxation, combined slip through each tyre's friction ellipse, an ESC with
// torque-speed curve and current limits fed by a sagging pack, a drive split by
// layout and differential, drag, rolling resistance and a second-order,
// slew-limited steering servo. Parallel steering (no Ackermann), no suspension.
class DoubleTrackL2 final : public VehicleModel {
 public:
  // Everything that depends on the parameters alone is computed here, once:
  // the static loads, the tyres built at them and their peak-force factors.
  DoubleTrackL2(const VehicleParams& p, Integrator i)
      : params_(p),
        integrator_(i),
        statics_(static_loads(p)),
        tyre_front_(make_mf_lite(p.tyre_front, 0.5 * p.c_alpha_f, statics_.fz[kFrontLeft])),
        tyre_rear_(make_mf_lite(p.tyre_rear, 0.5 * p.c_alpha_r, statics_.fz[kRearLeft])),
        peak_y_front_(peak_factor(tyre_front_, tyre_front_.mu_y0)),
        peak_x_front_(peak_factor(tyre_front_, tyre_front_.mu_x0)),
        peak_y_rear_(peak_factor(tyre_rear_, tyre_rear_.mu_y0)),
        peak_x_rear_(peak_factor(tyre_rear_, tyre_rear_.mu_x0)),
        base_(base_constants()),
        static_budgets_(budgets(base_, statics_, kEveryWheel)),
        split_stiffness_(split_stiffness()) {
    for (unsigned w = 0; w < kWheelCount; ++w) wheel_offset(w, &wheel_x_[w], &wheel_y_[w]);
  }

  // The wheels whose slip stiffness the drive split reads: those of a driven
  // axle behind a locked or limited-slip differential. An open differential
  // splits by demand alone.
  std::array<bool, 4> split_stiffness() const {
    const VehicleParams& p = params_;
    const bool locking =
        p.differential == Differential::kSpool || p.differential == Differential::kLsd;
    const bool front_driven =
        p.layout == DriveLayout::kFrontWheelDrive || p.layout == DriveLayout::kAllWheelDrive;
    const bool rear_driven =
        p.layout == DriveLayout::kRearWheelDrive || p.layout == DriveLayout::kAllWheelDrive;
    return {locking && front_driven, locking && front_driven, locking && rear_driven,
            locking && rear_driven};
  }

  // The step constants that depend on the parameters alone: tyres built at
  // the static per-tyre loads, one tyre with half the axle's cornering
  // stiffness, and the slip stiffness at those loads.
  StepConstants base_constants() const {
    StepConstants c{};
    c.fz_nom_front = statics_.fz[kFrontLeft];
    c.fz_nom_rear = statics_.fz[kRearLeft];
    c.tyre_front = tyre_front_;
    c.tyre_rear = tyre_rear_;
    c.c_kappa_front = params_.c_kappa;
    c.c_kappa_rear = params_.c_kappa;
    return c;
  }

  // Position of wheel i's contact patch relative to the CoG, body axes [m].
  void wheel_offset(unsigned i, double* x, double* y) const {
    const VehicleParams& p = params_;
    const bool front = i < 2;
    const bool left = (i == kFrontLeft || i == kRearLeft);
    const double track = front ? p.track_front : p.track_rear;
    *x = front ? p.lf : -p.lr;
    *y = left ? 0.5 * track : -0.5 * track;
  }

  // Splits one driven axle's longitudinal demand f_axle [N] between its left
  // and right wheels l and r; writes only elements l and r of *delivered.
  // Wheel i has the patch kinematics in k, the budget b[i] and the pure-slip
  // lateral force fy_pure[i] [N].
  void split_axle(unsigned l, unsigned r, double f_axle, const Kinematics& k,
                  const std::array<WheelBudget, 4>& b, const std::array<double, 4>& fy_pure,
                  std::array<CombinedForce, 4>* delivered) const {
    const VehicleParams& p = params_;
    // Wheel i's tyre spends its budget on fx and its own pure-slip lateral force.
    const auto ellipse = [&](unsigned i, double fx) {
      return friction_ellipse(fx, fy_pure[i], b[i].fx_max, b[i].fy_max);
    };
    // Locked axle with linear slip stiffness: each wheel gives
    // c_kappa (omega_r - vx) / |vx_safe| [N], with omega_r the common surface
    // speed [m/s], vx the raw patch velocity and |vx_safe| its magnitude
    // floored at v_eps; the two add up to f_axle. The slip is measured against
    // the floored magnitude, so the split is continuous through zero patch
    // speed, rolling backwards, or with the two wheels on either side of zero
    // (yawing at rest). s = vx / |vx_safe| is exactly 1 at or above v_eps, so
    // there the forces are c_kappa (omega_r / vx_safe - 1) bit for bit.
    const auto spool_forces = [&](double* fl, double* fr) {
      const double al = b[l].c_kappa / std::fabs(k.vx_safe[l]);
      const double ar = b[r].c_kappa / std::fabs(k.vx_safe[r]);
      const double sl = k.vxw[l] / std::fabs(k.vx_safe[l]);
      const double sr = k.vxw[r] / std::fabs(k.vx_safe[r]);
      const double denom = al + ar;
      // Only an axle with no load on either wheel has no slip stiffness.
      if (denom <= 0.0) {
        *fl = 0.0;
        *fr = 0.0;
        return;
      }
      const double omega_r = ((b[l].c_kappa * sl + b[r].c_kappa * sr) + f_axle) / denom;
      *fl = al * omega_r - b[l].c_kappa * sl;
      *fr = ar * omega_r - b[r].c_kappa * sr;
    };

    switch (p.differential) {
      case Differential::kOpen: {
        // Equal demand; the wheel that delivers less caps the other, in one pass.
        const double half = 0.5 * f_axle;
        CombinedForce dl = ellipse(l, half);
        CombinedForce dr = ellipse(r, half);
        const double mag_l = std::fabs(dl.fx);
        const double mag_r = std::fabs(dr.fx);
        if (mag_l < mag_r) {
          dr = ellipse(r, dl.fx);
        } else if (mag_l > mag_r) {
          dl = ellipse(l, dr.fx);
        }
        (*delivered)[l] = dl;
        (*delivered)[r] = dr;
        break;
      }
      case Differential::kSpool: {
        double fl = 0.0;
        double fr = 0.0;
        spool_forces(&fl, &fr);
        (*delivered)[l] = ellipse(l, fl);
        (*delivered)[r] = ellipse(r, fr);
        break;
      }
      case Differential::kLsd: {
        double fl = 0.0;
        double fr = 0.0;
        spool_forces(&fl, &fr);
        // Locked while the preload covers the torque difference a spool would
        // need; otherwise the slower wheel gets half plus the preload bias.
        const bool locked = p.lsd_preload >= std::fabs(fl - fr) * p.wheel_radius;
        if (!locked) {
          const double half = 0.5 * f_axle;
          const double bias = (p.lsd_preload * 0.5) / p.wheel_radius;
          if (k.vx_safe[l] < k.vx_safe[r]) {
            fl = half + bias;
            fr = half - bias;
          } else if (k.vx_safe[l] > k.vx_safe[r]) {
            fl = half - bias;
            fr = half + bias;
          } else {
            fl = half;
            fr = half;
          }
        }
        (*delivered)[l] = ellipse(l, fl);
        (*delivered)[r] = ellipse(r, fr);
        break;
      }
      default:
        // A differential the model does not know transmits nothing.
        (*delivered)[l] = CombinedForce{};
        (*delivered)[r] = CombinedForce{};
        break;
    }
  }

  // The load-independent part of a force evaluation at state q: patch
  // kinematics, slip angles, the tyres' Magic Formula shapes at the lagged
  // slip angles, and the resistances along body x.
  Kinematics kinematics(const StateVec<kN>& q, const StepConstants& c) const {
    const VehicleParams& p = params_;
    Kinematics k;
    const double vx = q[kVx];
    const double vy = q[kVy];
    const double r = q[kR];
    const double delta = q[kSteer];
    k.cos_delta = std::cos(delta);
    k.sin_delta = std::sin(delta);

    for (unsigned i = 0; i < kWheelCount; ++i) {
      // Rigid-body velocity of the patch, body axes [m/s].
      const double vxw = vx - wheel_y_[i] * r;
      const double vyw = vy + wheel_x_[i] * r;
      // At least v_eps from zero with the sign kept, so slip angles stay
      // finite at rest; a NaN vxw gives -v_eps.
      const double vx_safe = (vxw >= 0.0) ? std::fmax(vxw, p.v_eps) : std::fmin(-p.v_eps, vxw);
      k.vxw[i] = vxw;
      k.vyw[i] = vyw;
      k.vx_safe[i] = vx_safe;
    }

    // Lateral force follows the lagged slip angle, not the instantaneous one.
    const MfLite& front = c.tyre_front;
    const MfLite& rear = c.tyre_rear;
    const double b[4] = {front.b, front.b, rear.b, rear.b};
    const double shape_c[4] = {front.c, front.c, rear.c, rear.c};
    const double e[4] = {front.e, front.e, rear.e, rear.e};
    mf_shapes<4>(b, shape_c, e, &q[kLag0], k.shape.data());

    // Drag and rolling resistance along body x, opposing vx; the rolling term
    // is a smooth sign of vx over a band about v_eps wide, zero at rest.
    const double f_drag = (p.drag_coeff * vx) * std::fabs(vx);
    const double f_roll = ((p.roll_resist * p.mass) * kGravity) * std::tanh(vx / p.v_eps);
    k.f_resist = f_drag + f_roll;
    return k;
  }

  // Each wheel's instantaneous slip angle at the steer angle delta [rad],
  // from the patch kinematics in *k. No force depends on it, only the tyre
  // lags' rates.
  void slip_angles(double delta, Kinematics* k) const {
    const VehicleParams& p = params_;
    for (unsigned i = 0; i < kWheelCount; ++i) {
      const double vxw = k->vxw[i];
      const double vyw = k->vyw[i];
      const double vx_safe = k->vx_safe[i];
      const double steer_i = (i < 2) ? delta : 0.0;
      // Slip angle from the wheel's rolling line [rad], within +-pi/2 in
      // either direction of travel: positive when the patch slides to the
      // wheel's left, so the lateral force opposes the sliding. Rolling
      // backwards the rolling line points rearwards and the steer angle enters
      // with the opposite sign (not atan2's +-pi, whose sign a signed zero
      // would pick). Within v_eps of rest the patch is taken to roll at v_eps
      // and the steer angle counts in proportion to vxw / v_eps, joining both
      // directions continuously: a car at rest that turns its wheels gets no
      // lateral force from it (the lateral slip of a steered wheel is
      // vyw - vxw delta, to first order). At or above v_eps forwards this is
      // atan2(vyw, vx_safe) - steer_i unchanged; a NaN vxw gives NaN.
      double alpha = 0.0;
      if (vxw >= p.v_eps) {
        alpha = std::atan2(vyw, vx_safe) - steer_i;
      } else if (vxw <= -p.v_eps) {
        alpha = std::atan2(vyw, -vx_safe) + steer_i;
      } else {
        alpha = std::atan2(vyw, p.v_eps) - steer_i * (vxw / p.v_eps);
      }
      k->alpha[i] = alpha;
    }
  }

  // Each wheel's friction budget under the given loads, and the slip stiffness
  // of the wheels `stiffness` asks for (zero for the others).
  std::array<WheelBudget, 4> budgets(const StepConstants& c, const WheelLoads& loads,
                                     const std::array<bool, 4>& stiffness) const {
    std::array<WheelBudget, 4> b{};
    for (unsigned i = 0; i < kWheelCount; ++i) {
      const bool front = i < 2;
      const MfLite& tyre = front ? c.tyre_front : c.tyre_rear;
      const double fz = loads.fz[i];
      const PeakForces peaks = front ? peak_forces(tyre, peak_y_front_, peak_x_front_, fz)
                                     : peak_forces(tyre, peak_y_rear_, peak_x_rear_, fz);
      b[i].fx_max = peaks.longitudinal;
      b[i].fy_max = peaks.lateral;
      if (!stiffness[i]) continue;
      // Slip stiffness scales with load like the peak forces.
      const double c_kappa_nom = front ? c.c_kappa_front : c.c_kappa_rear;
      const double fz_nom = front ? c.fz_nom_front : c.fz_nom_rear;
      b[i].c_kappa = c_kappa_nom * std::pow(fz / fz_nom, 1.0 - tyre.k_mu);
    }
    return b;
  }

  // Forces at the four patches under the given loads, whose budgets are
  // `budget`, and the body's specific force and yaw moment from them; the
  // slip ratios only with kSlip, when every slip stiffness is in the budget.
  // Inlined into each call, so the first pass of a right-hand side, which
  // only its specific force leaves, drops the rest.
  template <bool kSlip>
  [[gnu::always_inline]] void evaluate_forces(const Kinematics& k, const StepConstants& c,
                                              const WheelLoads& loads,
                                              const std::array<WheelBudget, 4>& budget,
                                              Forces* f) const {
    const VehicleParams& p = params_;

    // Pure-slip lateral force at the lagged slip angle [N].
    std::array<double, 4> fy_pure;
    for (unsigned i = 0; i < kWheelCount; ++i) {
      fy_pure[i] = (-budget[i].fy_max) * k.shape[i];

      f->fz[i] = loads.fz[i];
      f->vx_wheel[i] = k.vxw[i];
    }

    // Driven axles split their share of the demand; the others roll free.
    std::array<CombinedForce, 4> delivered;
    if (c.front_share != 0.0) {
      split_axle(kFrontLeft, kFrontRight, c.front_share * c.fx_demand, k, budget, fy_pure,
                 &delivered);
    } else {
      for (unsigned i : {kFrontLeft, kFrontRight}) {
        delivered[i] = friction_ellipse(0.0, fy_pure[i], budget[i].fx_max, budget[i].fy_max);
      }
    }
    if (c.rear_share != 0.0) {
      split_axle(kRearLeft, kRearRight, c.rear_share * c.fx_demand, k, budget, fy_pure, &delivered);
    } else {
      for (unsigned i : {kRearLeft, kRearRight}) {
        delivered[i] = friction_ellipse(0.0, fy_pure[i], budget[i].fx_max, budget[i].fy_max);
      }
    }

    // Wheel-frame forces into body axes (front wheels turned by delta) and
    // their moments about the CoG.
    std::array<double, 4> fx_b;
    std::array<double, 4> fy_b;
    std::array<double, 4> mz_w;
    for (unsigned i = 0; i < kWheelCount; ++i) {
      const bool front = i < 2;
      const double cos_i = front ? k.cos_delta : 1.0;
      const double sin_i = front ? k.sin_delta : 0.0;
      const double fx = delivered[i].fx;
      const double fy = delivered[i].fy;
      fx_b[i] = fx * cos_i - fy * sin_i;
      fy_b[i] = fx * sin_i + fy * cos_i;
      mz_w[i] = wheel_x_[i] * fy_b[i] - wheel_y_[i] * fx_b[i];
      f->fx[i] = fx;
      f->fy[i] = fy;
      f->saturated[i] = delivered[i].saturated;
      if constexpr (kSlip) {
        f->kappa[i] = (budget[i].c_kappa > 0.0) ? fx / budget[i].c_kappa : 0.0;
      }
    }
    double fx_body = (fx_b[kFrontLeft] + fx_b[kFrontRight]) + (fx_b[kRearLeft] + fx_b[kRearRight]);
    const double fy_body =
        (fy_b[kFrontLeft] + fy_b[kFrontRight]) + (fy_b[kRearLeft] + fy_b[kRearRight]);
    const double mz = (mz_w[kFrontLeft] + mz_w[kFrontRight]) + (mz_w[kRearLeft] + mz_w[kRearRight]);

    fx_body = fx_body - k.f_resist;

    f->ax = fx_body / p.mass;
    f->ay = fy_body / p.mass;
    f->mz = mz;
    f->transfer_long = loads.transfer_long;
    f->transfer_lat = loads.transfer_lat;
  }

  // The forces at state q, evaluated twice: under static loads to find the
  // specific force, then under the loads that specific force gives, so the
  // loads follow the state. *f keeps the second set; its slip ratios only with
  // kSlip, which a right-hand side never reads.
  template <bool kSlip>
  void forces(const StateVec<kN>& q, const StepConstants& c, Forces* f) const {
    Kinematics k = kinematics(q, c);
    Forces first;
    evaluate_forces<false>(k, c, statics_, static_budgets_, &first);
    const WheelLoads loads = quasi_static_loads(params_, first.ax, first.ay);
    const std::array<WheelBudget, 4> budget =
        budgets(c, loads, kSlip ? kEveryWheel : split_stiffness_);
    // The slip angles feed no force: their calls overlap the budgets' waits.
    slip_angles(q[kSteer], &k);
    evaluate_forces<kSlip>(k, c, loads, budget, f);
    f->alpha = k.alpha;
  }

  // Rates of the position-like states 9 to 12 at q, written into *d; no force
  // enters them. Out of line: inlined into the step, the compiler was seen to
  // call sin and cos of the heading apart instead of one sincos.
  [[gnu::noinline]] void position_rates(const StateVec<kN>& q, StateVec<kN>* d) const {
    const VehicleParams& p = params_;
    const double cos_yaw = std::cos(q[kYaw]);
    const double sin_yaw = std::sin(q[kYaw]);
    (*d)[kX] = cos_yaw * q[kVx] - sin_yaw * q[kVy];
    (*d)[kY] = sin_yaw * q[kVx] + cos_yaw * q[kVy];
    (*d)[kYaw] = q[kR];
    (*d)[kSteer] = clamp(q[kSteerRate], -p.steer_rate_max, p.steer_rate_max);
  }

  // Right-hand side.
  StateVec<kN> derivative(const StateVec<kN>& q, const StepConstants& c) const {
    const VehicleParams& p = params_;
    Forces f;
    forces<false>(q, c, &f);

    const double wn = p.steer_bandwidth;
    StateVec<kN> d;
    // Body-frame velocities carry the rotating-frame terms.
    d[kVx] = f.ax + q[kR] * q[kVy];
    d[kVy] = f.ay - q[kVx] * q[kR];
    d[kR] = f.mz / p.izz;
    // Tyre lags relax at the patch speed floored at v_eps [m/s], the floor
    // the slip angle uses: near rest a patch that slides sideways still
    // builds a lateral force against the sliding, with time constant
    // relax_length / v_eps, instead of holding whatever lag it stopped with
    // while the car drifts. At or above v_eps the rate is the unfloored one.
    for (unsigned i = 0; i < kWheelCount; ++i) {
      const double sigma = (i < 2) ? p.tyre_front.relax_length : p.tyre_rear.relax_length;
      const double v_relax = std::fmax(std::fabs(f.vx_wheel[i]), p.v_eps);
      d[kLag0 + i] = relaxation_rate(f.alpha[i], q[kLag0 + i], v_relax, sigma);
    }
    // Second-order servo toward delta_cmd; only the angle's rate is slew
    // limited, the rate state itself is not clamped.
    d[kSteerRate] =
        (c.delta_cmd - q[kSteer]) * (wn * wn) - ((2.0 * p.steer_damping) * wn) * q[kSteerRate];
    d[kSoc] = c.soc_rate;
    position_rates(q, &d);
    return d;
  }

  void step(VehicleState& s, const DriveInput& u, double dt, StepDiagnostics* out) const override {
    const VehicleParams& p = params_;

    // Saturate the commands; accel_sat is judged before the speed cap, which
    // looks at the entry body x velocity and never caps braking.
    const double delta_cmd = clamp(u.steer_cmd, -p.steer_max, p.steer_max);
    const bool steer_sat = (u.steer_cmd != delta_cmd);
    double accel = clamp(u.accel_cmd, -p.decel_max, p.accel_max);
    const bool accel_sat = (u.accel_cmd != accel);
    bool speed_sat = false;
    if (s.vel_body.x >= p.v_max && accel > 0.0) {
      accel = 0.0;
      speed_sat = true;
    }

    StepConstants c = base_;
    c.delta_cmd = delta_cmd;

    // Axle shares and mean driven-wheel speed from the entry wheel speeds. A
    // four-wheel drive is a locked 50/50 centre; an unknown layout drives nothing.
    const auto& w = s.omega_w;
    double omega_mean = 0.0;
    switch (p.layout) {
      case DriveLayout::kRearWheelDrive:
        c.front_share = 0.0;
        c.rear_share = 1.0;
        omega_mean = (w[kRearLeft] + w[kRearRight]) * 0.5;
        break;
      case DriveLayout::kFrontWheelDrive:
        c.front_share = 1.0;
        c.rear_share = 0.0;
        omega_mean = (w[kFrontLeft] + w[kFrontRight]) * 0.5;
        break;
      case DriveLayout::kAllWheelDrive:
        c.front_share = 0.5;
        c.rear_share = 0.5;
        omega_mean =
            ((w[kFrontLeft] + w[kFrontRight]) * 0.5 + (w[kRearLeft] + w[kRearRight]) * 0.5) * 0.5;
        break;
    }

    // Wheel torque that would give the whole car accel, resistances ignored [N m].
    const double t_cmd = (accel * p.mass) * p.wheel_radius;
    // Open-circuit voltage, linear in the clamped state of charge [V].
    const double soc_entry = clamp(s.soc, 0.0, 1.0);
    const double ocv = p.pack_v_empty + (p.pack_v_full - p.pack_v_empty) * soc_entry;

    // A braking torque [N m, negative] acts against the car's motion and fades
    // out linearly as the entry body speed falls below v_eps [m/s], so a brake
    // brings the car to rest and holds it there: it never drives the car
    // backwards, whatever the differential. Rolling backwards faster than
    // v_eps the brake pushes forwards (the sign flips). At or above v_eps
    // forwards it is untouched. A driving torque (positive) is never faded.
    const double vx_entry = s.vel_body.x;
    const auto brake_fade = [&](double torque) {
      if (torque >= 0.0 || !(vx_entry < p.v_eps)) return torque;
      return (vx_entry > -p.v_eps) ? torque * (vx_entry / p.v_eps) : -torque;
    };

    // Torque the ESC delivers at pack voltage v_pack [N m]. The torque-speed
    // line, scaled with the voltage, limits driving torque only; the current
    // limits cap driving and regen torque.
    const auto esc_budget = [&](double v_pack) {
      const double scale = v_pack / p.pack_nominal_v;
      double curve = (p.torque_stall * scale) * (1.0 - omega_mean / (p.omega_free * scale));
      if (curve < 0.0) curve = 0.0;
      const double drive_cap = std::fmin(curve, p.current_max * p.torque_per_amp);
      const double regen_cap = p.regen_current_max * p.torque_per_amp;
      return brake_fade(clamp(t_cmd, -regen_cap, drive_cap));
    };
    // Terminal power for a total wheel torque [W]; the drive train loses power
    // in both directions.
    const auto electrical_power = [&](double torque) {
      const double p_mech = torque * omega_mean;
      return (p_mech >= 0.0) ? p_mech / p.drive_efficiency : p_mech * p.drive_efficiency;
    };

    // Sag: the larger root of v^2 - ocv v + R p1 = 0 for the power drawn at the
    // open-circuit voltage, solved once; half the open-circuit voltage beyond
    // the pack's maximum power. Regen (p1 < 0) lifts the voltage above ocv.
    const double p1 = electrical_power(esc_budget(ocv));
    double v_pack = ocv;
    const double rp = p1 * p.pack_internal_resistance;
    if (rp != 0.0) {
      const double disc = ocv * ocv - 4.0 * rp;
      v_pack = (disc >= 0.0) ? 0.5 * (ocv + std::sqrt(disc)) : 0.5 * ocv;
    }
    const double t_budget = esc_budget(v_pack);
    const double p2 = electrical_power(t_budget);
    // Positive discharging, negative charging under regen [A].
    const double pack_current = p2 / v_pack;
    const bool esc_sat = (t_budget != t_cmd);
    c.fx_demand = t_budget / p.wheel_radius;
    c.soc_rate = -pack_current / (3600.0 * p.pack_capacity_ah);

    StateVec<kN> y;
    y[kVx] = s.vel_body.x;
    y[kVy] = s.vel_body.y;
    y[kR] = s.rates.z;
    for (unsigned i = 0; i < kWheelCount; ++i) y[kLag0 + i] = s.alpha_lag[i];
    y[kSteerRate] = s.steer_rate;
    y[kSoc] = soc_entry;
    y[kX] = s.pos.x;
    y[kY] = s.pos.y;
    y[kYaw] = s.yaw;
    y[kSteer] = s.steer;

    const auto deriv = [&](const StateVec<kN>& q) { return derivative(q, c); };
    const auto position_deriv = [&](const StateVec<kN>& q) {
      StateVec<kN> d{};
      position_rates(q, &d);
      return d;
    };
    integrate(integrator_, y, dt, kNVel, deriv, position_deriv);

    // Post-step limits: the steer angle stops at its travel, and the state of
    // charge stays a fraction.
    if (y[kSteer] > p.steer_max) {
      y[kSteer] = p.steer_max;
      y[kSteerRate] = 0.0;
    } else if (y[kSteer] < -p.steer_max) {
      y[kSteer] = -p.steer_max;
      y[kSteerRate] = 0.0;
    }
    y[kSoc] = clamp(y[kSoc], 0.0, 1.0);

    s.vel_body = Vec3{y[kVx], y[kVy], 0.0};
    s.rates = Vec3{0.0, 0.0, y[kR]};
    for (unsigned i = 0; i < kWheelCount; ++i) s.alpha_lag[i] = y[kLag0 + i];
    s.pos.x = y[kX];
    s.pos.y = y[kY];
    s.yaw = wrap_to_pi(y[kYaw]);
    s.steer = y[kSteer];
    s.steer_rate = y[kSteerRate];
    s.soc = y[kSoc];
    s.pack_v = v_pack;

    // Forces at the new state (unwrapped heading; no force depends on it):
    // refresh the loads and reconstruct the wheel speeds, which the next
    // step's ESC curve reads. A wheel without longitudinal force rolls freely.
    Forces f{};
    forces<true>(y, c, &f);
    for (unsigned i = 0; i < kWheelCount; ++i) {
      s.omega_w[i] = ((1.0 + f.kappa[i]) * f.vx_wheel[i]) / p.wheel_radius;
    }
    s.Fz = f.fz;

    if (out != nullptr) {
      reset_diagnostics(*out, Tier::L2_DoubleTrack);
      out->alpha = f.alpha;
      out->kappa = f.kappa;
      out->fx = f.fx;
      out->fy = f.fy;
      out->fz = f.fz;
      out->tyre_saturated = f.saturated;
      out->alpha_front = (f.alpha[kFrontLeft] + f.alpha[kFrontRight]) * 0.5;
      out->alpha_rear = (f.alpha[kRearLeft] + f.alpha[kRearRight]) * 0.5;
      out->fy_front = f.fy[kFrontLeft] + f.fy[kFrontRight];
      out->fy_rear = f.fy[kRearLeft] + f.fy[kRearRight];
      out->fz_front = f.fz[kFrontLeft] + f.fz[kFrontRight];
      out->fz_rear = f.fz[kRearLeft] + f.fz[kRearRight];
      // Specific forces: the body accelerations without the rotating-frame terms.
      // What the right-hand side's rates give with the rotating-frame terms
      // taken off again, rounded as they are.
      out->ax = (f.ax + y[kR] * y[kVy]) - y[kR] * y[kVy];
      out->ay = (f.ay - y[kVx] * y[kR]) + y[kR] * y[kVx];
      out->load_transfer_long = f.transfer_long;
      out->load_transfer_lat = f.transfer_lat;
      out->drive_torque = t_budget;
      out->pack_current = pack_current;
      out->steer_saturated = steer_sat;
      out->accel_saturated = accel_sat;
      out->speed_saturated = speed_sat;
      out->esc_saturated = esc_sat;
    }
  }

  Tier tier() const override { return Tier::L2_DoubleTrack; }
  const VehicleParams& params() const override { return params_; }
  Integrator integrator() const override { return integrator_; }
  std::size_t state_dimension() const override { return kN; }

 private:
  VehicleParams params_;
  Integrator integrator_;
  WheelLoads statics_;  // loads at rest
  MfLite tyre_front_;   // one front tyre, built at its static load
  MfLite tyre_rear_;    // one rear tyre, built at its static load
  // Peak-force factors mu fz_nom^k_mu of the two tyres, lateral and
  // longitudinal [N^k_mu].
  double peak_y_front_;
  double peak_x_front_;
  double peak_y_rear_;
  double peak_x_rear_;
  StepConstants base_;  // the step constants that depend on the parameters alone
  // Every wheel's budget under the static loads, where each right-hand side's
  // first force pass evaluates.
  std::array<WheelBudget, 4> static_budgets_;
  // The wheels whose slip stiffness the drive split reads.
  std::array<bool, 4> split_stiffness_;
  // Each patch's position relative to the CoG, body axes [m].
  std::array<double, 4> wheel_x_{};
  std::array<double, 4> wheel_y_{};
};

}  // namespace

std::unique_ptr<VehicleModel> make_l2(const VehicleParams& p, Integrator i) {
  return std::make_unique<DoubleTrackL2>(p, i);
}

}  // namespace korvo::internal
