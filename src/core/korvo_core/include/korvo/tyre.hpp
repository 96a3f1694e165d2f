#pragma once

#include <cmath>
#include <cstddef>

namespace korvo {

// MF-lite coefficients of one axle's tyres as a user states them. The
// stiffness factor B is not among them: it is derived when a tyre is built.
struct TyreCoefficients {
  double mu_y0 = 1.1;          // peak lateral friction at the nominal load [-]
  double mu_x0 = 1.2;          // peak longitudinal friction at the nominal load [-]
  double k_mu = 0.15;          // load sensitivity exponent [-]
  double relax_length = 0.08;  // relaxation length [m]
  double shape_c = 1.68;       // Magic Formula shape factor C, above 1 [-]
  double curvature_e = 0.42;   // Magic Formula curvature factor E, at most 1 [-]
};

// A built MF-lite tyre: the coefficients with B derived and the reference load
// fixed. A default one (b = 0) produces no lateral force.
struct MfLite {
  double b = 0.0;       // stiffness factor B, derived from cornering stiffness [-]
  double c = 1.68;      // shape factor C [-]
  double e = 0.42;      // curvature factor E [-]
  double mu_y0 = 1.1;   // peak lateral friction at fz_nom [-]
  double mu_x0 = 1.2;   // peak longitudinal friction at fz_nom [-]
  double k_mu = 0.15;   // load sensitivity exponent [-]
  double fz_nom = 1.0;  // the static per-tyre load the coefficients are stated at [N]
};

// A tyre force pair after the friction budget has been spent.
struct CombinedForce {
  double fx = 0.0;         // longitudinal, positive forward [N]
  double fy = 0.0;         // lateral, positive left [N]
  bool saturated = false;  // the demand exceeded the ellipse and was scaled back
};

// Builds a tyre. c_alpha is the cornering stiffness of ONE tyre at fz_nom
// [N/rad] (half a VehicleParams axle value); fz_nom is the static load on that
// tyre [N]. B makes the small-slip slope D*B*C at fz_nom equal c_alpha, with
// D = mu_y0 * fz_nom. Nothing is checked: fz_nom = 0 gives an infinite or NaN b.
inline MfLite make_mf_lite(const TyreCoefficients& t, double c_alpha, double fz_nom) {
  MfLite m;
  m.b = c_alpha / ((t.mu_y0 * t.shape_c) * fz_nom);
  m.c = t.shape_c;
  m.e = t.curvature_e;
  m.mu_y0 = t.mu_y0;
  m.mu_x0 = t.mu_x0;
  m.k_mu = t.k_mu;
  m.fz_nom = fz_nom;
  return m;
}

// Dimensionless Magic Formula shape sin(C atan(Bx - E (Bx - atan Bx))).
inline double mf_shape(double b, double c, double e, double slip) {
  const double bx = b * slip;
  const double atan_bx = std::atan(bx);
  return std::sin(std::atan(bx - (bx - atan_bx) * e) * c);
}

// mf_shape of n slips, slip[i] with the coefficients b[i], c[i], e[i], into
// out[i]: the same operations on the same operands, so the same bits. Each
// stage runs over all n before the next starts: the calls of different slips
// are independent, so side by side the processor overlaps them, where one
// slip after the other each call would wait for the one before.
template <std::size_t n>
inline void mf_shapes(const double* b, const double* c, const double* e, const double* slip,
                      double* out) {
  double bx[n];
  double atan_bx[n];
  double inner[n];
  for (std::size_t i = 0; i < n; ++i) {
    bx[i] = b[i] * slip[i];
    atan_bx[i] = std::atan(bx[i]);
  }
  for (std::size_t i = 0; i < n; ++i) inner[i] = std::atan(bx[i] - (bx[i] - atan_bx[i]) * e[i]);
  for (std::size_t i = 0; i < n; ++i) out[i] = std::sin(inner[i] * c[i]);
}

// The load-independent factor of a built tyre's peak force, mu fz_nom^k_mu,
// where mu is its mu_y0 or mu_x0: a constant of the tyre, which a caller that
// evaluates the tyre at many loads may compute once.
inline double peak_factor(const MfLite& t, double mu) {
  return mu * std::pow(t.fz_nom, t.k_mu);
}

// Peak force magnitude [N] at load fz [N] from a peak factor: factor times
// fz^(1 - k_mu). Zero for fz <= 0; NaN stays NaN.
inline double peak_force(const MfLite& t, double factor, double fz) {
  if (fz <= 0.0) return 0.0;
  return factor * std::pow(fz, 1.0 - t.k_mu);
}

// Both peak force magnitudes [N] at load fz [N] from the tyre's lateral and
// longitudinal peak factors, with the load's power computed once: what
// peak_force gives for each. Zero for fz <= 0; NaN stays NaN.
struct PeakForces {
  double lateral = 0.0;       // [N]
  double longitudinal = 0.0;  // [N]
};
inline PeakForces peak_forces(const MfLite& t, double factor_y, double factor_x, double fz) {
  if (fz <= 0.0) return {0.0, 0.0};
  const double load_power = std::pow(fz, 1.0 - t.k_mu);
  return {factor_y * load_power, factor_x * load_power};
}

// Peak lateral force magnitude [N] at load fz [N]: mu_y0 fz (fz_nom / fz)^k_mu,
// so short of mu_y0 fz above the nominal load. Zero for fz <= 0; NaN stays NaN.
inline double peak_lateral_force(const MfLite& t, double fz) {
  if (fz <= 0.0) return 0.0;
  return peak_force(t, peak_factor(t, t.mu_y0), fz);
}

// Peak longitudinal force magnitude [N] at load fz [N]; as the lateral one.
inline double peak_longitudinal_force(const MfLite& t, double fz) {
  if (fz <= 0.0) return 0.0;
  return peak_force(t, peak_factor(t, t.mu_x0), fz);
}

// Pure-slip lateral force [N] at slip angle alpha [rad] under a peak lateral
// force fy_peak [N], as mf_lite_fy gives it at the load of that peak.
inline double mf_lite_fy_at_peak(const MfLite& t, double alpha, double fy_peak) {
  return (-fy_peak) * mf_shape(t.b, t.c, t.e, alpha);
}

// Pure-slip lateral force [N] at slip angle alpha [rad] and load fz [N]. A
// positive slip angle gives a negative force; at alpha = 0 the result is -0.0.
inline double mf_lite_fy(const MfLite& t, double alpha, double fz) {
  return mf_lite_fy_at_peak(t, alpha, peak_lateral_force(t, fz));
}

// Slope of -Fy against alpha at the origin [N/rad], positive; what a skidpad
// measures. At fz_nom it returns the c_alpha the tyre was built from.
inline double cornering_stiffness_at_load(const MfLite& t, double fz) {
  return (t.b * t.c) * peak_lateral_force(t, fz);
}

// Spends one contact patch's budget on a longitudinal and a lateral demand. A
// demand inside or on the ellipse comes back unchanged; one outside is scaled
// radially back onto it. Without a budget the force is zero, flagged whenever
// anything was demanded.
inline CombinedForce friction_ellipse(double fx, double fy, double fx_max, double fy_max) {
  CombinedForce out;
  if (fx_max <= 0.0 || fy_max <= 0.0) {
    out.saturated = (fx != 0.0 || fy != 0.0);
    return out;
  }
  const double nx = fx / fx_max;
  const double ny = fy / fy_max;
  // Well inside the ellipse its length is not needed: a sum of squares of at
  // most 0.99, however rounded, puts the length below 0.995, which no
  // rounding of hypot lifts past 1. The demand comes back as it is, exactly as
  // the test on the length would give it, without the call. NaN and infinite
  // demands fail this test and take the length.
  if (nx * nx + ny * ny <= 0.99) return {fx, fy, false};
  const double demand = std::hypot(nx, ny);
  if (demand <= 1.0) return {fx, fy, false};
  const double scale = 1.0 / demand;
  out.fx = scale * fx;
  out.fy = scale * fy;
  out.saturated = true;
  return out;
}

}  // namespace korvo
