/*
 * Checks a set of vehicle parameters field by field and stops at the first one that breaks its
 * rule. The result is a pointer to a string literal naming that field, or null when all checks
 * pass; nothing is allocated, thrown or changed, so the text can be kept without being freed. The
 * two tyre sets share one helper, whose result is passed straight up. The order of the checks
 * decides which of several bad fields is reported.
 */
#include "korvo/params.hpp"

namespace korvo {
namespace {

// Each check is written as what must hold, so a NaN (every comparison false)
// fails the check of its field.
const char* validate_tyre(const TyreCoefficients& t) {
  if (!(t.mu_y0 > 0.0)) return "tyre mu_y0 must be positive [-]";
  if (!(t.mu_x0 > 0.0)) return "tyre mu_x0 must be positive [-]";
  if (!(t.k_mu >= 0.0)) return "tyre k_mu must not be negative [-]";
  if (!(t.relax_length > 0.0)) return "tyre relax_length must be positive [m]";
  // Strict bound: exactly 1 is refused, 1.3 passes.
  if (!(t.shape_c > 1.0)) return "tyre shape_c must exceed 1 [-]";
  // Bounded from above only, so negative values pass, and so does 1 itself.
  if (!(t.curvature_e <= 1.0)) return "tyre curvature_e must not exceed 1 [-]";
  return nullptr;
}

}  // namespace

const char* validate(const VehicleParams& p) {
  if (!(p.mass > 0.0)) return "mass must be positive [kg]";
  if (!(p.izz > 0.0)) return "izz must be positive [kg m^2]";
  if (!(p.ixx > 0.0)) return "ixx must be positive [kg m^2]";
  if (!(p.iyy > 0.0)) return "iyy must be positive [kg m^2]";
  if (!(p.lf > 0.0)) return "lf must be positive [m]";
  if (!(p.lr > 0.0)) return "lr must be positive [m]";
  if (!(p.track_front > 0.0)) return "track_front must be positive [m]";
  if (!(p.track_rear > 0.0)) return "track_rear must be positive [m]";
  if (!(p.h_cog > 0.0)) return "h_cog must be positive [m]";
  if (!(p.wheel_radius > 0.0)) return "wheel_radius must be positive [m]";
  // A CoG a metre up is a value given in millimetres, not a model car.
  if (!(p.h_cog < 1.0)) return "h_cog implausibly high; SI units are metres";
  if (!(p.c_alpha_f > 0.0)) return "c_alpha_f must be positive [N/rad]";
  if (!(p.c_alpha_r > 0.0)) return "c_alpha_r must be positive [N/rad]";
  if (!(p.mu_clip > 0.0)) return "mu_clip must be positive [-]";
  if (!(p.c_kappa > 0.0)) return "c_kappa must be positive [N per unit slip]";
  // The helper's text says "tyre" without the axle. The front set is checked first, so a fault
  // there hides one in the rear set.
  if (const char* why = validate_tyre(p.tyre_front)) return why;
  if (const char* why = validate_tyre(p.tyre_rear)) return why;
  if (!(p.accel_max > 0.0)) return "accel_max must be positive [m/s^2]";
  if (!(p.decel_max > 0.0)) return "decel_max must be positive; it is a magnitude [m/s^2]";
  if (!(p.v_max > 0.0)) return "v_max must be positive [m/s]";
  if (!(p.lsd_preload >= 0.0)) return "lsd_preload must not be negative [N m]";
  if (!(p.torque_stall > 0.0)) return "torque_stall must be positive [N m]";
  if (!(p.omega_free > 0.0)) return "omega_free must be positive [rad/s]";
  if (!(p.torque_per_amp > 0.0)) return "torque_per_amp must be positive [N m/A]";
  // A fraction, not a percentage: 0.85 and 1.0 pass, 85 and 0 are refused. NaN makes the first
  // comparison false and is refused too.
  if (!(p.drive_efficiency > 0.0 && p.drive_efficiency <= 1.0)) {
    return "drive_efficiency must be in (0, 1] [-]";
  }
  if (!(p.current_max > 0.0)) return "current_max must be positive [A]";
  // Zero is accepted here, while current_max must be strictly positive.
  if (!(p.regen_current_max >= 0.0)) return "regen_current_max must not be negative [A]";
  if (!(p.pack_nominal_v > 0.0)) return "pack_nominal_v must be positive [V]";
  if (!(p.pack_capacity_ah > 0.0)) return "pack_capacity_ah must be positive [A h]";
  if (!(p.pack_internal_resistance >= 0.0)) {
    return "pack_internal_resistance must not be negative [ohm]";
  }
  if (!(p.pack_v_empty > 0.0)) return "pack_v_empty must be positive [V]";
  // Equal voltages are allowed. With v_empty already known to be positive, the chain also proves
  // the other two positive, so pack_v_full needs no check of its own. For example, 6.0, 7.4, 8.4
  // passes, but 6.0, 7.4, 7.0 fails on the second comparison.
  if (!(p.pack_v_empty <= p.pack_nominal_v && p.pack_nominal_v <= p.pack_v_full)) {
    return "pack voltages must be ordered: v_empty <= v_nominal <= v_full [V]";
  }
  // With the next check this leaves the open range (0, pi/2): 0.4 passes, while -0.4 and 25 are
  // refused.
  if (!(p.steer_max > 0.0)) return "steer_max must be positive; it is a symmetric magnitude [rad]";
  // pi/2 rounded to binary64; a steer angle given in degrees lands far above it.
  if (!(p.steer_max < 1.5707963267948966)) {
    return "steer_max must be below pi/2 [rad]; degrees are not SI";
  }
  if (!(p.steer_rate_max > 0.0)) return "steer_rate_max must be positive [rad/s]";
  if (!(p.steer_bandwidth > 0.0)) return "steer_bandwidth must be positive [rad/s]";
  if (!(p.steer_damping > 0.0)) return "steer_damping must be positive [-]";
  if (!(p.drag_coeff >= 0.0)) return "drag_coeff must not be negative [kg/m]";
  if (!(p.roll_resist >= 0.0)) return "roll_resist must not be negative [-]";
  if (!(p.v_eps > 0.0)) return "v_eps must be positive [m/s]";
  return nullptr;
}

}  // namespace korvo
