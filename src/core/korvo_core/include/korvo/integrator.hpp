#pragma once

#include <array>
#include <cstddef>

namespace korvo {

// Integration scheme of a model, fixed at creation.
enum class Integrator : int {
  kRK4 = 0,
  kSemiImplicitEuler = 1,
};

inline const char* to_string(Integrator i) {
  switch (i) {
    case Integrator::kRK4:
      return "rk4";
    case Integrator::kSemiImplicitEuler:
      return "semi_implicit_euler";
  }
  return "unknown";
}

// Integration state of a model with N states: first the velocity-like states
// (n_vel of them), then the position-like ones.
template <std::size_t N>
using StateVec = std::array<double, N>;

// Classical fourth-order Runge-Kutta, four evaluations of f:
//   k1 = f(y), k2 = f(y + h k1), k3 = f(y + h k2), k4 = f(y + dt k3), h = dt/2
//   y += (dt / 6) ((k1 + 2 k2) + 2 k3) + k4)
template <std::size_t N, class Deriv>
inline void integrate_rk4(StateVec<N>& y, double dt, const Deriv& f) {
  const double h = 0.5 * dt;
  const StateVec<N> k1 = f(y);
  StateVec<N> tmp;
  for (std::size_t i = 0; i < N; ++i) tmp[i] = y[i] + h * k1[i];
  const StateVec<N> k2 = f(tmp);
  for (std::size_t i = 0; i < N; ++i) tmp[i] = y[i] + h * k2[i];
  const StateVec<N> k3 = f(tmp);
  for (std::size_t i = 0; i < N; ++i) tmp[i] = y[i] + dt * k3[i];
  const StateVec<N> k4 = f(tmp);
  // One division, formed before it multiplies the weighted sum.
  const double sixth_dt = dt / 6.0;
  for (std::size_t i = 0; i < N; ++i) {
    y[i] = y[i] + sixth_dt * (((k1[i] + 2.0 * k2[i]) + 2.0 * k3[i]) + k4[i]);
  }
}

// Semi-implicit (symplectic) Euler, two evaluations of f: the first n_vel
// entries advance with the derivative at the old state, the remaining entries
// with the derivative at the updated velocities.
template <std::size_t N, class Deriv>
inline void integrate_semi_implicit(StateVec<N>& y, double dt, std::size_t n_vel, const Deriv& f) {
  const StateVec<N> k = f(y);
  for (std::size_t i = 0; i < n_vel; ++i) y[i] = y[i] + dt * k[i];
  const StateVec<N> k2 = f(y);
  for (std::size_t i = n_vel; i < N; ++i) y[i] = y[i] + dt * k2[i];
}

// Semi-implicit Euler as above, whose second evaluation is f_pos: it must give
// in entries n_vel and above exactly what f gives there, and its other entries
// are never read. A model passes its position-like rates alone, so the second
// evaluation costs no forces.
template <std::size_t N, class Deriv, class PositionDeriv>
inline void integrate_semi_implicit(StateVec<N>& y, double dt, std::size_t n_vel, const Deriv& f,
                                    const PositionDeriv& f_pos) {
  const StateVec<N> k = f(y);
  for (std::size_t i = 0; i < n_vel; ++i) y[i] = y[i] + dt * k[i];
  const StateVec<N> k2 = f_pos(y);
  for (std::size_t i = n_vel; i < N; ++i) y[i] = y[i] + dt * k2[i];
}

// Semi-implicit Euler for kSemiImplicitEuler, RK4 for every other value.
template <std::size_t N, class Deriv>
inline void integrate(Integrator scheme, StateVec<N>& y, double dt, std::size_t n_vel,
                      const Deriv& f) {
  if (scheme == Integrator::kSemiImplicitEuler) {
    integrate_semi_implicit(y, dt, n_vel, f);
  } else {
    integrate_rk4(y, dt, f);
  }
}

// As above, with f_pos giving the position-like rates alone (entries n_vel and
// above, exactly as f gives them) for the one evaluation that reads nothing else.
template <std::size_t N, class Deriv, class PositionDeriv>
inline void integrate(Integrator scheme, StateVec<N>& y, double dt, std::size_t n_vel,
                      const Deriv& f, const PositionDeriv& f_pos) {
  if (scheme == Integrator::kSemiImplicitEuler) {
    integrate_semi_implicit(y, dt, n_vel, f, f_pos);
  } else {
    integrate_rk4(y, dt, f);
  }
}

}  // namespace korvo
