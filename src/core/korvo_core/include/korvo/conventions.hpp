#pragma once

#include <cstdint>

// Units are SI throughout: metres, kilograms, seconds, radians, newtons, volts,
// amperes. No degrees anywhere.
//
// Axes follow ISO 8855. World frame: x and y in the ground plane, z up; yaw is
// the heading, positive counter-clockwise seen from above. Body frame: x
// forward, y left, z up; angular rates are about the body axes.
//
// Road-wheel angle is positive to the left. A slip angle is positive when the
// tyre's velocity points to the left of the wheel's heading, and a positive
// slip angle gives a negative lateral force. Longitudinal force and
// acceleration are positive forward, lateral ones positive to the left.
//
// Every formula is evaluated in the order it is written, each product and sum
// rounded on its own (no fused multiply-add, no reassociation): trajectory
// hashes compare bit patterns, so a regrouped expression is a different result.
namespace korvo {

// Standard gravity [m/s^2].
inline constexpr double kGravity = 9.80665;

// Index of every per-wheel array. Wheels 0 and 1 form the front axle, 2 and 3
// the rear; 0 and 2 are on the left.
enum WheelIndex : std::uint32_t {
  kFrontLeft = 0,
  kFrontRight = 1,
  kRearLeft = 2,
  kRearRight = 3,
  kWheelCount = 4,
};

}  // namespace korvo
