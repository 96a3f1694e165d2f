#pragma once

#include <array>
#include <cstdint>
#include <type_traits>

#include "korvo/conventions.hpp"
#include "korvo/math.hpp"

namespace korvo {

// One state for every tier, so a controller moves between tiers unchanged.
// Trivially copyable. Exactly 28 doubles; the declaration order is the order in
// which a trajectory hash absorbs them.
struct VehicleState {
  Vec3 pos;                           // world position of the CoG [m]
  double yaw = 0.0;                   // heading, CCW positive, in [-pi, pi] after a step [rad]
  double pitch = 0.0;                 // reserved for L3; never written by L0 to L2 [rad]
  double roll = 0.0;                  // reserved for L3; never written by L0 to L2 [rad]
  Vec3 vel_body;                      // body-frame CoG velocity, x forward, y left [m/s]
  Vec3 rates;                         // body roll, pitch, yaw rate [rad/s]
  std::array<double, 4> omega_w{};    // wheel speeds by WheelIndex, L2 on [rad/s]
  double steer = 0.0;                 // ACHIEVED road-wheel angle, positive left [rad]
  double steer_rate = 0.0;            // road-wheel angular rate, L2 on [rad/s]
  double soc = 1.0;                   // battery state of charge, fraction in [0, 1]
  double pack_v = 11.1;               // battery pack terminal voltage [V]
  std::array<double, 4> Fz{};         // vertical tyre loads by WheelIndex, L2 on [N]
  std::array<double, 4> alpha_lag{};  // lagged slip angle by WheelIndex, L2 on [rad]

  double yaw_rate() const { return rates.z; }
  double& yaw_rate() { return rates.z; }
  double vx() const { return vel_body.x; }
  double vy() const { return vel_body.y; }
  // Planar speed, never negative; vel_body.z is ignored [m/s].
  double speed() const { return vel_body.xy().norm(); }
  // Body slip angle, positive when the velocity points left of the heading [rad].
  double sideslip() const { return std::atan2(vel_body.y, vel_body.x); }
};

static_assert(std::is_trivially_copyable_v<VehicleState>);
static_assert(sizeof(VehicleState) == 28 * sizeof(double));

// Commanded, pre-actuator. What was asked for, not what the car achieved.
struct DriveInput {
  double steer_cmd = 0.0;  // commanded road-wheel angle, positive left [rad]
  double accel_cmd = 0.0;  // longitudinal acceleration demand, negative brakes [m/s^2]
};

// Why the car did what it did during one step. A quantity a tier cannot
// represent is NaN, never zero; a flag it cannot raise is false. Per-wheel
// arrays are indexed by WheelIndex.
struct StepDiagnostics {
  std::array<double, 4> alpha{};         // per-wheel slip angle [rad], L2
  std::array<double, 4> kappa{};         // per-wheel slip ratio [-], L2
  std::array<double, 4> fx{};            // per-wheel longitudinal tyre force [N], L2
  std::array<double, 4> fy{};            // per-wheel lateral tyre force [N], L2
  std::array<double, 4> fz{};            // per-wheel vertical load [N], L2
  std::array<bool, 4> tyre_saturated{};  // force demand exceeded the friction budget, L1 and L2
  double alpha_front = 0.0;              // front axle slip angle [rad]
  double alpha_rear = 0.0;               // rear axle slip angle [rad]
  double fy_front = 0.0;                 // front axle lateral force [N]
  double fy_rear = 0.0;                  // rear axle lateral force [N]
  double fz_front = 0.0;                 // front axle vertical load [N]
  double fz_rear = 0.0;                  // rear axle vertical load [N]
  double ax = 0.0;                       // longitudinal specific force, body x [m/s^2]
  double ay = 0.0;                       // lateral specific force, body y [m/s^2]
  double load_transfer_long = 0.0;       // longitudinal load transfer [N]; NaN below L2
  double load_transfer_lat = 0.0;        // lateral load transfer [N]; NaN below L2
  double drive_torque = 0.0;             // total wheel torque the ESC delivered [N m]; NaN below L2
  double pack_current = 0.0;             // terminal current, + discharging [A]; NaN below L2
  bool steer_saturated = false;          // steer command clipped to the steering range
  bool accel_saturated = false;          // acceleration command clipped to its bounds
  bool speed_saturated = false;          // acceleration zeroed by the speed limit
  bool esc_saturated = false;            // torque clipped by the ESC; always false below L2
  std::int32_t tier = 0;                 // numeric Tier that produced these numbers
};

}  // namespace korvo
