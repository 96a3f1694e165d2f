#include <cmath>
#include <memory>

#include "korvo/conventions.hpp"
#include "korvo/integrator.hpp"
#include "korvo/math.hpp"
#include "models_internal.hpp"

namespace korvo::internal {
namespace {

// State vector: body velocities and yaw rate first, then the planar pose.
constexpr std::size_t kVx = 0;   // body-frame longitudinal velocity [m/s]
constexpr std::size_t kVy = 1;   // body-frame lateral velocity [m/s]
constexpr std::size_t kR = 2;    // yaw rate [rad/s]
constexpr std::size_t kX = 3;    // world x of the CoG [m]
constexpr std::size_t kY = 4;    // world y of the CoG [m]
constexpr std::size_t kYaw = 5;  // heading [rad]
constexpr std::size_t kN = 6;
constexpr std::size_t kNVel = 3;

// Constant over one step, shared by every derivative evaluation.
struct StepConstants {
  double delta = 0.0;  // saturated road-wheel angle [rad]
  double cos_delta = 0.0;
  double sin_delta = 0.0;
  double fx_drive = 0.0;      // mass * accel after saturation and the speed limit [N]
  double fz_front = 0.0;      // static front axle load [N]
  double fz_rear = 0.0;       // static rear axle load [N]
  double fy_front_max = 0.0;  // front lateral force limit [N]
  double fy_rear_max = 0.0;   // rear lateral force limit [N]
};

// Side results of one derivative evaluation.
struct Forces {
  double alpha_f = 0.0;          // front axle slip angle [rad]
  double alpha_r = 0.0;          // rear axle slip angle [rad]
  double fy_f = 0.0;             // front axle lateral force after the clip, wheel frame [N]
  double fy_r = 0.0;             // rear axle lateral force after the clip [N]
  double f_resist = 0.0;         // drag plus rolling resistance [N]
  bool front_saturated = false;  // the front force was clipped
  bool rear_saturated = false;   // the rear force was clipped
};

// Dynamic single-track car: one linear tyre per axle, hard-clipped at the
// axle's friction limit (no falling branch, so it does not spin), drive force,
// drag and rolling resistance along body x.
class BicycleL1 final : public VehicleModel {
 public:
  // The static axle loads and the friction limits depend on the parameters
  // alone: computed here, once.
  BicycleL1(const VehicleParams& p, Integrator i)
      : params_(p),
        integrator_(i),
        fz_front_(((p.mass * kGravity) * p.lr) / (p.lf + p.lr)),
        fz_rear_(((p.mass * kGravity) * p.lf) / (p.lf + p.lr)),
        fy_front_max_(fz_front_ * p.mu_clip),
        fy_rear_max_(fz_rear_ * p.mu_clip) {}

  // Rates of the position-like states at q, written into *d; no force enters
  // them. Out of line: inlined into the step, the compiler was seen to call
  // sin and cos of the heading apart instead of one sincos.
  [[gnu::noinline]] static void position_rates(const StateVec<kN>& q, StateVec<kN>* d) {
    const double vx = q[kVx];
    const double vy = q[kVy];
    const double cos_yaw = std::cos(q[kYaw]);
    const double sin_yaw = std::sin(q[kYaw]);
    (*d)[kX] = vx * cos_yaw - vy * sin_yaw;
    (*d)[kY] = vx * sin_yaw + vy * cos_yaw;
    (*d)[kYaw] = q[kR];
  }

  // Rates of the velocity-like states at q, written into *d, and the forces
  // behind them into *f.
  void velocity_rates(const StateVec<kN>& q, const StepConstants& c, Forces* f,
                      StateVec<kN>* d) const {
    const VehicleParams& p = params_;
    const double vx = q[kVx];
    const double vy = q[kVy];
    const double r = q[kR];

    // Speed floor that keeps the sign, so slip angles stay finite at rest; a
    // NaN vx takes the second branch and gives -v_eps.
    const double vx_safe = (vx >= 0.0) ? std::fmax(p.v_eps, vx) : std::fmin(-p.v_eps, vx);
    const double alpha_f = std::atan2(vy + p.lf * r, vx_safe) - c.delta;
    const double alpha_r = std::atan2(vy - p.lr * r, vx_safe);

    // Linear tyres, clipped at the axle limit; a positive slip angle gives a
    // negative force.
    const double fy_f_linear = -p.c_alpha_f * alpha_f;
    const double fy_r_linear = -p.c_alpha_r * alpha_r;
    const double fy_f = clamp(fy_f_linear, -c.fy_front_max, c.fy_front_max);
    const double fy_r = clamp(fy_r_linear, -c.fy_rear_max, c.fy_rear_max);

    // Drag and rolling resistance oppose vx (not vx_safe); the rolling term
    // fades smoothly to zero through standstill over a speed scale of v_eps.
    const double f_drag = (p.drag_coeff * vx) * std::fabs(vx);
    const double f_roll = ((p.roll_resist * p.mass) * kGravity) * std::tanh(vx / p.v_eps);
    const double f_resist = f_drag + f_roll;

    // The front force acts perpendicular to the steered wheel; drive and
    // resistances act along body x. Body-frame velocities carry the
    // rotating-frame terms.
    (*d)[kVx] = ((c.fx_drive - c.sin_delta * fy_f) - f_resist) / p.mass + vy * r;
    (*d)[kVy] = (c.cos_delta * fy_f + fy_r) / p.mass - vx * r;
    (*d)[kR] = ((p.lf * fy_f) * c.cos_delta - p.lr * fy_r) / p.izz;

    f->alpha_f = alpha_f;
    f->alpha_r = alpha_r;
    f->fy_f = fy_f;
    f->fy_r = fy_r;
    f->f_resist = f_resist;
    f->front_saturated = (fy_f != fy_f_linear);
    f->rear_saturated = (fy_r != fy_r_linear);
  }

  StateVec<kN> derivative(const StateVec<kN>& q, const StepConstants& c, Forces* f) const {
    StateVec<kN> d;
    velocity_rates(q, c, f, &d);
    position_rates(q, &d);
    return d;
  }

  void step(VehicleState& s, const DriveInput& u, double dt, StepDiagnostics* out) const override {
    const VehicleParams& p = params_;

    // Saturate the commands; accel_sat is judged before the speed limit.
    const double delta = clamp(u.steer_cmd, -p.steer_max, p.steer_max);
    const bool steer_sat = (delta != u.steer_cmd);
    double accel = clamp(u.accel_cmd, -p.decel_max, p.accel_max);
    const bool accel_sat = (accel != u.accel_cmd);

    // Forward-only speed limit on the body x velocity; reversing is not limited.
    bool speed_sat = false;
    if (s.vel_body.x >= p.v_max && accel > 0.0) {
      accel = 0.0;
      speed_sat = true;
    }

    // Step constants: steer trigonometry, drive force, and the model's static
    // axle loads and friction limits.
    StepConstants c;
    c.delta = delta;
    c.cos_delta = std::cos(delta);
    c.sin_delta = std::sin(delta);
    c.fx_drive = p.mass * accel;
    c.fz_front = fz_front_;
    c.fz_rear = fz_rear_;
    c.fy_front_max = fy_front_max_;
    c.fy_rear_max = fy_rear_max_;

    StateVec<kN> y{s.vel_body.x, s.vel_body.y, s.rates.z, s.pos.x, s.pos.y, s.yaw};
    const auto f = [&](const StateVec<kN>& q) {
      Forces scratch;
      return derivative(q, c, &scratch);
    };
    const auto position_deriv = [](const StateVec<kN>& q) {
      StateVec<kN> d{};
      position_rates(q, &d);
      return d;
    };
    integrate(integrator_, y, dt, kNVel, f, position_deriv);

    s.vel_body = Vec3{y[kVx], y[kVy], 0.0};
    s.rates = Vec3{0.0, 0.0, y[kR]};
    s.pos.x = y[kX];
    s.pos.y = y[kY];
    s.yaw = wrap_to_pi(y[kYaw]);
    s.steer = delta;
    s.steer_rate = 0.0;

    if (out != nullptr) {
      // The velocity rates once more at the integrated state; specific forces
      // drop the rotating-frame terms.
      Forces forces;
      StateVec<kN> d{};
      velocity_rates(y, c, &forces, &d);
      reset_diagnostics(*out, Tier::L1_Bicycle);
      out->alpha_front = forces.alpha_f;
      out->alpha_rear = forces.alpha_r;
      out->fy_front = forces.fy_f;
      out->fy_rear = forces.fy_r;
      out->fz_front = c.fz_front;
      out->fz_rear = c.fz_rear;
      out->tyre_saturated = {forces.front_saturated, forces.front_saturated, forces.rear_saturated,
                             forces.rear_saturated};
      out->ax = d[kVx] - y[kVy] * y[kR];
      out->ay = d[kVy] + y[kVx] * y[kR];
      out->steer_saturated = steer_sat;
      out->accel_saturated = accel_sat;
      out->speed_saturated = speed_sat;
    }
  }

  Tier tier() const override { return Tier::L1_Bicycle; }
  const VehicleParams& params() const override { return params_; }
  Integrator integrator() const override { return integrator_; }
  std::size_t state_dimension() const override { return kN; }

 private:
  VehicleParams params_;
  Integrator integrator_;
  double fz_front_;      // static front axle load [N]
  double fz_rear_;       // static rear axle load [N]
  double fy_front_max_;  // front lateral force limit [N]
  double fy_rear_max_;   // rear lateral force limit [N]
};

}  // namespace

std::unique_ptr<VehicleModel> make_l1(const VehicleParams& p, Integrator i) {
  return std::make_unique<BicycleL1>(p, i);
}

}  // namespace korvo::internal
