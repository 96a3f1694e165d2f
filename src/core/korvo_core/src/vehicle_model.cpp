/*
 * Builds vehicle models by tier and resets the per-step diagnostics record. A request passes two
 * gates, tier availability and then parameter validation, before it reaches the factory function
 * of its tier. try_create reports a refusal as null plus a reason text, and create turns the same
 * outcome into an exception.
 */
#include "korvo/vehicle_model.hpp"

#include <limits>
#include <stdexcept>

#include "models_internal.hpp"

namespace korvo {
namespace internal {

// NaN marks a quantity as not computed, so it cannot be mistaken for a real zero. A field added to
// StepDiagnostics needs a line here, or it keeps its previous value.
void reset_diagnostics(StepDiagnostics& d, Tier tier) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  for (std::size_t i = 0; i < kWheelCount; ++i) {
    d.alpha[i] = nan;
    d.kappa[i] = nan;
    d.fx[i] = nan;
    d.fy[i] = nan;
    d.fz[i] = nan;
    d.tyre_saturated[i] = false;
  }
  d.tier = static_cast<std::int32_t>(tier);
  d.steer_saturated = false;
  d.accel_saturated = false;
  d.speed_saturated = false;
  d.esc_saturated = false;
  d.alpha_front = nan;
  d.alpha_rear = nan;
  d.fy_front = nan;
  d.fy_rear = nan;
  d.fz_front = nan;
  d.fz_rear = nan;
  d.ax = nan;
  d.ay = nan;
  d.load_transfer_long = nan;
  d.load_transfer_lat = nan;
  d.drive_torque = nan;
  d.pack_current = nan;
}

}  // namespace internal

namespace {

// Null when the tier can be built, otherwise why not.
const char* tier_availability(Tier tier) {
  // Without a default label, a value outside the enumerators, such as a cast integer, drops to the
  // final return.
  switch (tier) {
    case Tier::L0_Kinematic:
    case Tier::L1_Bicycle:
    case Tier::L2_DoubleTrack:
      return nullptr;
    case Tier::L3_Extended:
      return "Tier L3_Extended is not implemented yet (CORE-16, P4).";
  }
  return "Unknown tier.";
}

}  // namespace

std::unique_ptr<VehicleModel> VehicleModel::try_create(Tier tier, const VehicleParams& params,
                                                       Integrator integrator, const char** reason) {
  // Cleared first, so a reused variable holds no old text after a success.
  if (reason != nullptr) *reason = nullptr;
  if (const char* why = tier_availability(tier)) {
    if (reason != nullptr) *reason = why;
    return nullptr;
  }
  // The same check for every tier: an L0 request with mass 0 is refused even
  // though L0 never reads the mass.
  if (const char* why = validate(params)) {
    if (reason != nullptr) *reason = why;
    return nullptr;
  }
  // The default branch serves L0 only because the first gate has refused L3 and unknown values. A
  // tier newly allowed there also needs a case here, or it is built as L0.
  switch (tier) {
    case Tier::L1_Bicycle:
      return internal::make_l1(params, integrator);
    case Tier::L2_DoubleTrack:
      return internal::make_l2(params, integrator);
    default:
      return internal::make_l0(params, integrator);
  }
}

std::unique_ptr<VehicleModel> VehicleModel::create(Tier tier, const VehicleParams& params,
                                                   Integrator integrator) {
  const char* reason = nullptr;
  std::unique_ptr<VehicleModel> model = try_create(tier, params, integrator, &reason);
  if (!model) {
    // The fallback text covers a null model that came back without a reason.
    throw std::invalid_argument(reason != nullptr ? reason : "korvo: cannot create model");
  }
  return model;
}

}  // namespace korvo
