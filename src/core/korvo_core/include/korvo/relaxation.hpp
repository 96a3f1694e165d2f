#pragma once

#include <cmath>

namespace korvo {

// Time derivative of a lagged slip angle [rad/s]: first-order relaxation of
// alpha_lag toward the instantaneous slip angle alpha [rad] with time constant
// sigma / |vx|, so within about one relaxation length sigma [m] of rolled
// distance. The direction of travel does not matter; at vx = 0 the lag holds.
// sigma must be positive (validation guarantees it); vx is not floored.
inline double relaxation_rate(double alpha, double alpha_lag, double vx, double sigma) {
  return (std::fabs(vx) / sigma) * (alpha - alpha_lag);
}

}  // namespace korvo
