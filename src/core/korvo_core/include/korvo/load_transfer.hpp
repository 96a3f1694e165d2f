#pragma once

#include <array>

#include "korvo/conventions.hpp"
#include "korvo/params.hpp"

namespace korvo {

// Vertical load on each contact patch. There is no suspension: the loads
// follow the body's specific force at once, with no roll or pitch dynamics.
struct WheelLoads {
  std::array<double, 4> fz{};  // patch loads by WheelIndex, never negative [N]
  double fz_front = 0.0;       // front axle load, the sum of the two front patches [N]
  double fz_rear = 0.0;        // rear axle load [N]
  // Load taken off the front axle relative to its static load; positive under
  // acceleration, negative under braking [N].
  double transfer_long = 0.0;
  // Half the sum over both axles of (right patch minus left patch); positive
  // when load has moved onto the right-hand wheels, as in a left turn [N].
  double transfer_lat = 0.0;
  // A floor moved load across: an axle or a wheel would otherwise have carried
  // a negative load. Always false from static_loads. Informational only.
  bool wheel_lifted = false;
};

// Loads of the car at rest: the weight split between the axles by the CoG
// position, each axle's load halved between its two patches.
inline WheelLoads static_loads(const VehicleParams& p) {
  const double weight = kGravity * p.mass;
  const double inv_wheelbase = 1.0 / (p.lf + p.lr);
  WheelLoads w;
  w.fz_front = (weight * p.lr) * inv_wheelbase;
  w.fz_rear = (weight * p.lf) * inv_wheelbase;
  w.fz = {0.5 * w.fz_front, 0.5 * w.fz_front, 0.5 * w.fz_rear, 0.5 * w.fz_rear};
  w.transfer_long = 0.0;
  w.transfer_lat = 0.0;
  w.wheel_lifted = false;
  return w;
}

// Loads under the body's longitudinal and lateral specific force ax, ay
// [m/s^2], ISO 8855 body axes (x forward, y left). A load that would go
// negative is floored at zero and the whole axle (or the whole axle pair) moves
// to the other side, so the patches of an axle always add up to the axle load
// and the axles to the weight, up to rounding. wheel_lifted is raised whenever
// any of these floors applied. A load of exactly zero is kept, not floored.
inline WheelLoads quasi_static_loads(const VehicleParams& p, double ax, double ay) {
  const double weight = kGravity * p.mass;
  const double inv_wheelbase = 1.0 / (p.lf + p.lr);
  const double static_front = (weight * p.lr) * inv_wheelbase;
  const double static_rear = (weight * p.lf) * inv_wheelbase;
  bool lifted = false;

  // Pitch transfer: acceleration unloads the front axle, braking the rear.
  const double dfz_long = ((p.mass * ax) * p.h_cog) * inv_wheelbase;
  double fz_front = static_front - dfz_long;
  double fz_rear = static_rear + dfz_long;
  if (fz_front < 0.0) {
    fz_front = 0.0;
    fz_rear = weight;
    lifted = true;
  } else if (fz_rear < 0.0) {
    fz_rear = 0.0;
    fz_front = weight;
    lifted = true;
  }

  // Roll transfer per axle from the geometric axle shares of the mass (not the
  // floored axle loads); a positive ay (to the left) loads the right wheels.
  const double mass_front = (p.mass * p.lr) * inv_wheelbase;
  const double mass_rear = (p.mass * p.lf) * inv_wheelbase;
  const double dfz_lat_front = ((mass_front * ay) * p.h_cog) / p.track_front;
  const double dfz_lat_rear = ((mass_rear * ay) * p.h_cog) / p.track_rear;
  double fz_fl = 0.5 * fz_front - dfz_lat_front;
  double fz_fr = 0.5 * fz_front + dfz_lat_front;
  double fz_rl = 0.5 * fz_rear - dfz_lat_rear;
  double fz_rr = 0.5 * fz_rear + dfz_lat_rear;
  if (fz_fl < 0.0) {
    fz_fl = 0.0;
    fz_fr = fz_front;
    lifted = true;
  } else if (fz_fr < 0.0) {
    fz_fr = 0.0;
    fz_fl = fz_front;
    lifted = true;
  }
  if (fz_rl < 0.0) {
    fz_rl = 0.0;
    fz_rr = fz_rear;
    lifted = true;
  } else if (fz_rr < 0.0) {
    fz_rr = 0.0;
    fz_rl = fz_rear;
    lifted = true;
  }

  WheelLoads w;
  w.fz = {fz_fl, fz_fr, fz_rl, fz_rr};
  w.fz_front = fz_front;
  w.fz_rear = fz_rear;
  w.transfer_long = static_front - fz_front;
  w.transfer_lat = 0.5 * ((fz_fr - fz_fl) + (fz_rr - fz_rl));
  w.wheel_lifted = lifted;
  return w;
}

}  // namespace korvo
