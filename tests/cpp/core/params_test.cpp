/*
 * Exercises validate on VehicleParams records: a null result means the record is accepted,
 * otherwise the returned text names the first broken rule. One shared table holds a setter, a
 * violating value and the expected message per field, and it drives both the test that breaks
 * fields singly and the test that breaks them together. Hand-written cases then cover what a
 * single row per field can't express, such as plausibility limits and pairs of broken fields. A
 * last group of records sits on the permitted side of the limits and must pass. The table's row
 * order is itself under test, so a check that moves in validate needs its row moved too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "korvo/params.hpp"

namespace korvo {
namespace {

// Every ordered comparison with NaN is false, so a check written as "x <= 0 is an error" would let
// it through; a check has to be phrased as "not (x > 0)" to reject it.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Ties one field to the input that breaks it and the text expected back. A field should appear in
// one row only: the ordering test writes all bad values into the same record, so a second row
// would overwrite the first one's value, and repairing the first would repair both.
struct Check {
  const char* name;
  // Returns a reference into the record passed in, so the same accessor serves to write the bad
  // value and later to copy a default back. The lambdas need their explicit double& return type,
  // since a lambda without it would return a copy.
  std::function<double&(VehicleParams&)> field;
  // Must break this field's rule while all other fields hold their defaults. Where zero is legal
  // the value is negative, and for limits such as shape_c, which must exceed 1, it is the excluded
  // limit itself.
  double bad;  // a violating value
  const char* message;
};

// One row per field check, in the order validate applies them. Each row is
// tested with its violating value and with NaN.
const std::vector<Check>& checks() {
  // Built once on first use and kept for the whole run, so the reference handed out stays valid
  // for callers.
  static const std::vector<Check> rows = {
      {"mass", [](VehicleParams& p) -> double& { return p.mass; }, 0.0,
       "mass must be positive [kg]"},
      {"izz", [](VehicleParams& p) -> double& { return p.izz; }, -1.0,
       "izz must be positive [kg m^2]"},
      {"ixx", [](VehicleParams& p) -> double& { return p.ixx; }, 0.0,
       "ixx must be positive [kg m^2]"},
      {"iyy", [](VehicleParams& p) -> double& { return p.iyy; }, 0.0,
       "iyy must be positive [kg m^2]"},
      {"lf", [](VehicleParams& p) -> double& { return p.lf; }, 0.0, "lf must be positive [m]"},
      {"lr", [](VehicleParams& p) -> double& { return p.lr; }, 0.0, "lr must be positive [m]"},
      {"track_front", [](VehicleParams& p) -> double& { return p.track_front; }, 0.0,
       "track_front must be positive [m]"},
      {"track_rear", [](VehicleParams& p) -> double& { return p.track_rear; }, 0.0,
       "track_rear must be positive [m]"},
      {"h_cog", [](VehicleParams& p) -> double& { return p.h_cog; }, 0.0,
       "h_cog must be positive [m]"},
      {"wheel_radius", [](VehicleParams& p) -> double& { return p.wheel_radius; }, 0.0,
       "wheel_radius must be positive [m]"},
      {"c_alpha_f", [](VehicleParams& p) -> double& { return p.c_alpha_f; }, 0.0,
       "c_alpha_f must be positive [N/rad]"},
      {"c_alpha_r", [](VehicleParams& p) -> double& { return p.c_alpha_r; }, 0.0,
       "c_alpha_r must be positive [N/rad]"},
      {"mu_clip", [](VehicleParams& p) -> double& { return p.mu_clip; }, 0.0,
       "mu_clip must be positive [-]"},
      {"c_kappa", [](VehicleParams& p) -> double& { return p.c_kappa; }, 0.0,
       "c_kappa must be positive [N per unit slip]"},
      {"tyre_front.mu_y0", [](VehicleParams& p) -> double& { return p.tyre_front.mu_y0; }, 0.0,
       "tyre mu_y0 must be positive [-]"},
      {"tyre_front.mu_x0", [](VehicleParams& p) -> double& { return p.tyre_front.mu_x0; }, 0.0,
       "tyre mu_x0 must be positive [-]"},
      {"tyre_front.k_mu", [](VehicleParams& p) -> double& { return p.tyre_front.k_mu; }, -0.1,
       "tyre k_mu must not be negative [-]"},
      {"tyre_front.relax_length",
       [](VehicleParams& p) -> double& { return p.tyre_front.relax_length; }, 0.0,
       "tyre relax_length must be positive [m]"},
      {"tyre_front.shape_c", [](VehicleParams& p) -> double& { return p.tyre_front.shape_c; }, 1.0,
       "tyre shape_c must exceed 1 [-]"},
      {"tyre_front.curvature_e",
       [](VehicleParams& p) -> double& { return p.tyre_front.curvature_e; }, 1.01,
       "tyre curvature_e must not exceed 1 [-]"},
      {"tyre_rear.mu_y0", [](VehicleParams& p) -> double& { return p.tyre_rear.mu_y0; }, 0.0,
       "tyre mu_y0 must be positive [-]"},
      {"tyre_rear.mu_x0", [](VehicleParams& p) -> double& { return p.tyre_rear.mu_x0; }, 0.0,
       "tyre mu_x0 must be positive [-]"},
      {"tyre_rear.k_mu", [](VehicleParams& p) -> double& { return p.tyre_rear.k_mu; }, -0.1,
       "tyre k_mu must not be negative [-]"},
      {"tyre_rear.relax_length",
       [](VehicleParams& p) -> double& { return p.tyre_rear.relax_length; }, 0.0,
       "tyre relax_length must be positive [m]"},
      {"tyre_rear.shape_c", [](VehicleParams& p) -> double& { return p.tyre_rear.shape_c; }, 1.0,
       "tyre shape_c must exceed 1 [-]"},
      {"tyre_rear.curvature_e", [](VehicleParams& p) -> double& { return p.tyre_rear.curvature_e; },
       2.0, "tyre curvature_e must not exceed 1 [-]"},
      {"accel_max", [](VehicleParams& p) -> double& { return p.accel_max; }, 0.0,
       "accel_max must be positive [m/s^2]"},
      {"decel_max", [](VehicleParams& p) -> double& { return p.decel_max; }, -12.0,
       "decel_max must be positive; it is a magnitude [m/s^2]"},
      {"v_max", [](VehicleParams& p) -> double& { return p.v_max; }, 0.0,
       "v_max must be positive [m/s]"},
      {"lsd_preload", [](VehicleParams& p) -> double& { return p.lsd_preload; }, -0.5,
       "lsd_preload must not be negative [N m]"},
      {"torque_stall", [](VehicleParams& p) -> double& { return p.torque_stall; }, 0.0,
       "torque_stall must be positive [N m]"},
      {"omega_free", [](VehicleParams& p) -> double& { return p.omega_free; }, 0.0,
       "omega_free must be positive [rad/s]"},
      {"torque_per_amp", [](VehicleParams& p) -> double& { return p.torque_per_amp; }, 0.0,
       "torque_per_amp must be positive [N m/A]"},
      {"drive_efficiency", [](VehicleParams& p) -> double& { return p.drive_efficiency; },
       1.0000001, "drive_efficiency must be in (0, 1] [-]"},
      {"current_max", [](VehicleParams& p) -> double& { return p.current_max; }, 0.0,
       "current_max must be positive [A]"},
      {"regen_current_max", [](VehicleParams& p) -> double& { return p.regen_current_max; }, -1.0,
       "regen_current_max must not be negative [A]"},
      {"pack_nominal_v", [](VehicleParams& p) -> double& { return p.pack_nominal_v; }, 0.0,
       "pack_nominal_v must be positive [V]"},
      {"pack_capacity_ah", [](VehicleParams& p) -> double& { return p.pack_capacity_ah; }, 0.0,
       "pack_capacity_ah must be positive [A h]"},
      {"pack_internal_resistance",
       [](VehicleParams& p) -> double& { return p.pack_internal_resistance; }, -0.01,
       "pack_internal_resistance must not be negative [ohm]"},
      {"pack_v_empty", [](VehicleParams& p) -> double& { return p.pack_v_empty; }, 0.0,
       "pack_v_empty must be positive [V]"},
      {"pack_v_full", [](VehicleParams& p) -> double& { return p.pack_v_full; }, 11.0,
       "pack voltages must be ordered: v_empty <= v_nominal <= v_full [V]"},
      {"steer_max", [](VehicleParams& p) -> double& { return p.steer_max; }, 0.0,
       "steer_max must be positive; it is a symmetric magnitude [rad]"},
      {"steer_rate_max", [](VehicleParams& p) -> double& { return p.steer_rate_max; }, 0.0,
       "steer_rate_max must be positive [rad/s]"},
      {"steer_bandwidth", [](VehicleParams& p) -> double& { return p.steer_bandwidth; }, 0.0,
       "steer_bandwidth must be positive [rad/s]"},
      {"steer_damping", [](VehicleParams& p) -> double& { return p.steer_damping; }, 0.0,
       "steer_damping must be positive [-]"},
      {"drag_coeff", [](VehicleParams& p) -> double& { return p.drag_coeff; }, -0.001,
       "drag_coeff must not be negative [kg/m]"},
      {"roll_resist", [](VehicleParams& p) -> double& { return p.roll_resist; }, -0.001,
       "roll_resist must not be negative [-]"},
      {"v_eps", [](VehicleParams& p) -> double& { return p.v_eps; }, 0.0,
       "v_eps must be positive [m/s]"},
  };
  return rows;
}

// Turns the result into a string so that EXPECT_EQ compares text; comparing two const char* values
// would compare addresses. The null result gets a printable marker because a std::string must not
// be built from a null pointer.
std::string reason(const VehicleParams& p) {
  const char* why = validate(p);
  return why == nullptr ? "<null>" : why;
}

TEST(Params, DefaultsPass) {
  EXPECT_EQ(validate(VehicleParams{}), nullptr);
  // Compared without a tolerance, so the default lever arms have to add up to exactly this double.
  EXPECT_EQ(VehicleParams{}.wheelbase(), 0.32);
}

TEST(Params, EachCheckReportsItsMessageAlsoForNaN) {
  for (const Check& c : checks()) {
    for (double bad : {c.bad, kNaN}) {
      // A fresh default record for each value, so the field under test is the only one that can
      // trigger a message.
      VehicleParams p;
      c.field(p) = bad;
      EXPECT_EQ(reason(p), c.message) << c.name << " = " << bad;
    }
  }
}

// With every field broken at once, each check must win over all later ones:
// repairing the fields one by one, in check order, walks through the messages
// in order and ends with a valid record.
TEST(Params, ChecksRunInOrder) {
  VehicleParams p;
  // Safe to do in one pass because the rows touch distinct fields; afterwards each row's violation
  // is present at the same time.
  for (const Check& c : checks()) c.field(p) = c.bad;
  for (const Check& c : checks()) {
    // Front and rear tyres share their messages, yet a swapped order still shows. If the rear came
    // first, repairing the front mu_y0 would leave the rear mu_y0 message in place where the front
    // mu_x0 message is expected.
    EXPECT_EQ(reason(p), c.message) << "while " << c.name << " is broken";
    VehicleParams defaults;
    // Restores the default instead of some other legal value, because the pack voltages are also
    // checked against each other and have to fit together once repaired.
    c.field(p) = c.field(defaults);
  }
  // Fails if validate rejects something in the repaired record that no row accounts for.
  EXPECT_EQ(validate(p), nullptr);
}

// Covers second rules on a field that already has a row, the other end of a two-sided range, and
// which message wins when two fields are wrong.
TEST(Params, OrderSensitiveExamples) {
  struct Case {
    const char* what;
    std::function<void(VehicleParams&)> set;
    const char* message;
  };
  const Case cases[] = {
      {"mass and v_eps zero",
       [](VehicleParams& p) {
         // These are the first and last rows of the table, so the earliest message must win over
         // the latest.
         p.mass = 0.0;
         p.v_eps = 0.0;
       },
       "mass must be positive [kg]"},
      {"h_cog in millimetres", [](VehicleParams& p) { p.h_cog = 60.0; },
       "h_cog implausibly high; SI units are metres"},
      {"h_cog exactly one metre", [](VehicleParams& p) { p.h_cog = 1.0; },
       "h_cog implausibly high; SI units are metres"},
      {"h_cog high and no wheel radius",
       [](VehicleParams& p) {
         // The height breaks only the plausibility limit here, not the positivity rule. The wheel
         // radius message must win, which places the plausibility check after the plain positivity
         // check of wheel_radius.
         p.h_cog = 60.0;
         p.wheel_radius = 0.0;
       },
       "wheel_radius must be positive [m]"},
      {"rear shape_c", [](VehicleParams& p) { p.tyre_rear.shape_c = 1.0; },
       "tyre shape_c must exceed 1 [-]"},
      {"c_kappa before the tyres",
       [](VehicleParams& p) {
         // The axle-independent slip stiffness has to be reported before either tyre record is
         // looked at.
         p.c_kappa = 0.0;
         p.tyre_front.mu_y0 = 0.0;
       },
       "c_kappa must be positive [N per unit slip]"},
      {"drive_efficiency zero", [](VehicleParams& p) { p.drive_efficiency = 0.0; },
       "drive_efficiency must be in (0, 1] [-]"},
      {"pack_v_full NaN", [](VehicleParams& p) { p.pack_v_full = kNaN; },
       "pack voltages must be ordered: v_empty <= v_nominal <= v_full [V]"},
      {"nominal below empty", [](VehicleParams& p) { p.pack_v_empty = 11.2; },
       "pack voltages must be ordered: v_empty <= v_nominal <= v_full [V]"},
      {"steer_max in degrees", [](VehicleParams& p) { p.steer_max = 22.9; },
       "steer_max must be below pi/2 [rad]; degrees are not SI"},
      {"steer_max at pi/2", [](VehicleParams& p) { p.steer_max = 1.5707963267948966; },
       "steer_max must be below pi/2 [rad]; degrees are not SI"},
  };
  for (const Case& c : cases) {
    VehicleParams p;
    c.set(p);
    EXPECT_EQ(reason(p), c.message) << c.what;
  }
}

// Guards against limits that are too strict: turning a "must not be negative" rule into "must be
// positive", or an inclusive bound into an exclusive one, fails here.
TEST(Params, BoundaryValuesPass) {
  const std::function<void(VehicleParams&)> passing[] = {
      [](VehicleParams& p) { p.drive_efficiency = 1.0; },
      [](VehicleParams& p) { p.pack_nominal_v = p.pack_v_empty; },
      [](VehicleParams& p) { p.pack_nominal_v = p.pack_v_full; },
      [](VehicleParams& p) {
        // Both axles are set in one case, so a failure does not tell which tyre was refused; the
        // printed reason names only the rule.
        p.tyre_front.k_mu = 0.0;
        p.tyre_rear.k_mu = 0.0;
      },
      [](VehicleParams& p) { p.regen_current_max = 0.0; },
      [](VehicleParams& p) {
        p.drag_coeff = 0.0;
        p.roll_resist = 0.0;
      },
      [](VehicleParams& p) {
        p.lsd_preload = 0.0;
        p.pack_internal_resistance = 0.0;
      },
      [](VehicleParams& p) {
        // The front sits on the inclusive upper limit of 1, while the rear shows that a strongly
        // negative value is accepted too.
        p.tyre_front.curvature_e = 1.0;
        p.tyre_rear.curvature_e = -50.0;
      },
      [](VehicleParams& p) {
        // Values outside the enumerators on purpose: validate must accept the record whatever
        // these three fields hold, so code that switches on them can't rely on it to filter
        // unknown values.
        p.layout = static_cast<DriveLayout>(9);
        p.differential = static_cast<Differential>(-3);
        p.provenance = static_cast<Provenance>(42);
      },
  };
  for (std::size_t i = 0; i < std::size(passing); ++i) {
    VehicleParams p;
    passing[i](p);
    // The cases have no names, so the index and the refusal text are what identify a failure.
    EXPECT_EQ(validate(p), nullptr) << "case " << i << ": " << reason(p);
  }
}

}  // namespace
}  // namespace korvo
