#pragma once

#include "korvo/tyre.hpp"

namespace korvo {

// How a parameter set was obtained; metadata only.
enum class Provenance : int {
  kProvisional = 0,  // literature- or plausibility-derived; not measured
  kIdentified = 1,   // fitted from vehicle data, with residuals
  kMeasured = 2,     // directly measured
};

// Which axles the motor drives (L2 on). A 4WD centre is locked 50/50.
enum class DriveLayout : int {
  kRearWheelDrive = 0,   // schema "2WD_rear"
  kFrontWheelDrive = 1,  // schema "2WD_front"
  kAllWheelDrive = 2,    // schema "4WD"
};

// How a driven axle splits torque between its wheels (L2 on).
enum class Differential : int {
  kOpen = 0,   // equal torque; the weaker wheel caps both
  kSpool = 1,  // locked axle: one shared wheel speed
  kLsd = 2,    // preloaded limited-slip; uses lsd_preload
};

// The plain record through which every parameter enters the core. SI units,
// ISO 8855 signs. A field a tier cannot represent has no effect on that tier.
// The defaults are provisional values for a generic 1/10-scale car. The
// declaration order is the order in which a parameter digest absorbs the fields.
struct VehicleParams {
  double mass = 3.5;            // total mass [kg]
  double izz = 0.05;            // yaw inertia [kg m^2]
  double ixx = 0.02;            // roll inertia, reserved for L3 [kg m^2]
  double iyy = 0.06;            // pitch inertia, reserved for L3 [kg m^2]
  double lf = 0.16;             // CoG to front axle [m]
  double lr = 0.16;             // CoG to rear axle [m]
  double track_front = 0.24;    // front track width [m]
  double track_rear = 0.24;     // rear track width [m]
  double h_cog = 0.06;          // CoG height; no effect below L2 [m]
  double wheel_radius = 0.05;   // wheel radius [m]
  double c_alpha_f = 420.0;     // front AXLE cornering stiffness [N/rad]
  double c_alpha_r = 455.0;     // rear AXLE cornering stiffness [N/rad]
  double mu_clip = 1.1;         // peak friction clipping L1's linear tyre [-]
  TyreCoefficients tyre_front;  // front MF-lite coefficients, L2
  TyreCoefficients tyre_rear;   // rear MF-lite coefficients, L2
  double c_kappa = 120.0;       // longitudinal slip stiffness per tyre [N per unit slip]
  double accel_max = 8.0;       // acceleration command bound [m/s^2]
  double decel_max = 12.0;      // braking command bound, a magnitude [m/s^2]
  double v_max = 20.0;          // speed limit [m/s]
  DriveLayout layout = DriveLayout::kRearWheelDrive;
  Differential differential = Differential::kOpen;
  double lsd_preload = 0.0;                // LSD locking preload across the axle [N m]
  double torque_stall = 2.0;               // total wheel torque at standstill, full throttle [N m]
  double omega_free = 480.0;               // wheel speed where drive torque reaches zero [rad/s]
  double torque_per_amp = 0.01;            // wheel torque per motor ampere [N m/A]
  double drive_efficiency = 0.85;          // wheel over terminal power, in (0, 1] [-]
  double current_max = 120.0;              // ESC drive current limit [A]
  double regen_current_max = 40.0;         // regen current limit, the only brake [A]
  double pack_nominal_v = 11.1;            // voltage the ESC curve is stated at [V]
  double pack_v_full = 12.6;               // open-circuit voltage at soc 1 [V]
  double pack_v_empty = 9.9;               // open-circuit voltage at soc 0 [V]
  double pack_capacity_ah = 5.2;           // pack capacity [A h]
  double pack_internal_resistance = 0.02;  // internal resistance [ohm]
  double steer_max = 0.4;                  // road-wheel travel, symmetric magnitude [rad]
  double steer_rate_max = 10.0;            // servo slew limit [rad/s]
  double steer_bandwidth = 45.0;           // servo natural frequency [rad/s]
  double steer_damping = 0.7;              // servo damping ratio [-]
  double drag_coeff = 0.015;               // 0.5 rho Cd A [kg/m]
  double roll_resist = 0.015;              // rolling-resistance coefficient [-]
  Provenance provenance = Provenance::kProvisional;
  double v_eps = 0.5;  // slip-angle speed floor; numerical [m/s]

  // lf + lr [m].
  double wheelbase() const { return lf + lr; }
};

// Physical sanity check: null when the record describes a possible object,
// otherwise a static message naming the first violated condition. Not schema
// validation. Never throws, never allocates.
const char* validate(const VehicleParams& p);

}  // namespace korvo
