#pragma once

#include <memory>

#include "korvo/vehicle_model.hpp"

namespace korvo::internal {

// Factories of the concrete tiers, each defined with its model. They check
// nothing; VehicleModel::try_create calls them after its checks.
std::unique_ptr<VehicleModel> make_l0(const VehicleParams& p, Integrator i);
std::unique_ptr<VehicleModel> make_l1(const VehicleParams& p, Integrator i);
std::unique_ptr<VehicleModel> make_l2(const VehicleParams& p, Integrator i);

// Every per-wheel quantity and every scalar double becomes NaN, every flag
// false, and tier the given tier. Each step that receives a diagnostics record
// calls this first, then fills only what its tier represents.
void reset_diagnostics(StepDiagnostics& d, Tier tier);

}  // namespace korvo::internal
