#include <cmath>
#include <memory>

#include "korvo/integrator.hpp"
#include "korvo/math.hpp"
#include "models_internal.hpp"

namespace korvo::internal {
namespace {

// State vector: signed path speed, then the planar pose.
constexpr std::size_t kV = 0;    // signed speed of the CoG along its path [m/s]
constexpr std::size_t kX = 1;    // world x of the CoG [m]
constexpr std::size_t kY = 2;    // world y of the CoG [m]
constexpr std::size_t kYaw = 3;  // heading [rad]
constexpr std::size_t kN = 4;
constexpr std::size_t kNVel = 1;

// Kinematic single-track car referred to the CoG: the velocity points at
// yaw + beta, where beta is the sideslip that rolling without slip at the rear
// axle imposes at the CoG, and the yaw rate is v cos(beta) tan(delta) / L. Mass,
// inertia, tyres and drivetrain have no effect.
class KinematicL0 final : public VehicleModel {
 public:
  KinematicL0(const VehicleParams& p, Integrator i)
      : params_(p), integrator_(i), wheelbase_(p.lf + p.lr), inv_wheelbase_(1.0 / wheelbase_) {}

  void step(VehicleState& s, const DriveInput& u, double dt, StepDiagnostics* out) const override {
    const VehicleParams& p = params_;

    // Saturate the commands; the flags compare against the command before the
    // speed limit.
    const double delta = clamp(u.steer_cmd, -p.steer_max, p.steer_max);
    const bool steer_sat = (delta != u.steer_cmd);
    // Planar speed, negative when vel_body.x (including a zero's sign) is.
    const double v_in = std::copysign(std::hypot(s.vel_body.x, s.vel_body.y), s.vel_body.x);
    double accel = clamp(u.accel_cmd, -p.decel_max, p.accel_max);
    const bool accel_sat = (accel != u.accel_cmd);

    // Speed limit in both directions: no further acceleration away from zero.
    bool speed_sat = false;
    if ((v_in >= p.v_max && accel > 0.0) || (v_in <= -p.v_max && accel < 0.0)) {
      accel = 0.0;
      speed_sat = true;
    }

    // Steering geometry, once per step; the wheelbase is the model's.
    const double L = wheelbase_;
    const double tan_delta = std::tan(delta);
    const double beta = std::atan2(p.lr * tan_delta, L);
    const double cos_beta = std::cos(beta);
    const double sin_beta = std::sin(beta);
    const double inv_wheelbase = inv_wheelbase_;

    StateVec<kN> y{v_in, s.pos.x, s.pos.y, s.yaw};
    const auto f = [&](const StateVec<kN>& q) {
      StateVec<kN> d;
      const double course = q[kYaw] + beta;
      d[kV] = accel;
      d[kX] = q[kV] * std::cos(course);
      d[kY] = q[kV] * std::sin(course);
      d[kYaw] = ((q[kV] * cos_beta) * tan_delta) * inv_wheelbase;
      return d;
    };
    integrate(integrator_, y, dt, kNVel, f);

    // Write back; the velocity is re-projected onto the path direction.
    const double v = y[kV];
    const double yaw_rate = ((v * cos_beta) * tan_delta) * inv_wheelbase;
    s.pos.x = y[kX];
    s.pos.y = y[kY];
    s.yaw = wrap_to_pi(y[kYaw]);
    s.vel_body = Vec3{v * cos_beta, v * sin_beta, 0.0};
    s.rates = Vec3{0.0, 0.0, yaw_rate};
    s.steer = delta;
    s.steer_rate = 0.0;

    if (out != nullptr) {
      reset_diagnostics(*out, Tier::L0_Kinematic);
      out->steer_saturated = steer_sat;
      out->accel_saturated = accel_sat;
      out->speed_saturated = speed_sat;
      out->ax = accel;
      out->ay = v * yaw_rate;
    }
  }

  Tier tier() const override { return Tier::L0_Kinematic; }
  const VehicleParams& params() const override { return params_; }
  Integrator integrator() const override { return integrator_; }
  std::size_t state_dimension() const override { return kN; }

 private:
  VehicleParams params_;
  Integrator integrator_;
  double wheelbase_;      // lf + lr [m]
  double inv_wheelbase_;  // 1 / wheelbase_ [1/m]
};

}  // namespace

std::unique_ptr<VehicleModel> make_l0(const VehicleParams& p, Integrator i) {
  return std::make_unique<KinematicL0>(p, i);
}

}  // namespace korvo::internal
