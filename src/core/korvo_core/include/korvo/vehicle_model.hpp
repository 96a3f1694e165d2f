#pragma once

#include <cstddef>
#include <memory>

#include "korvo/integrator.hpp"
#include "korvo/params.hpp"
#include "korvo/state.hpp"

namespace korvo {

// Fidelity level, selected when a model is created.
enum class Tier : int {
  L0_Kinematic = 0,    // 4 states, kinematic geometry only
  L1_Bicycle = 1,      // 6 states, sideslip and yaw, clipped linear tyres
  L2_DoubleTrack = 2,  // 13 states, four patches, MF-lite, drivetrain, pack, servo
  L3_Extended = 3,     // not implemented; requesting it fails
};

inline const char* to_string(Tier t) {
  switch (t) {
    case Tier::L0_Kinematic:
      return "L0_Kinematic";
    case Tier::L1_Bicycle:
      return "L1_Bicycle";
    case Tier::L2_DoubleTrack:
      return "L2_DoubleTrack";
    case Tier::L3_Extended:
      return "L3_Extended";
  }
  return "unknown";
}

// One interface for every tier. A model is fixed at creation; everything that
// evolves lives in the caller's VehicleState, so one model may step any number
// of states.
class VehicleModel {
 public:
  virtual ~VehicleModel() = default;

  // Advances s in place by dt [s] under command u. Const, allocation-free,
  // never throws; commands outside the model's range are saturated and
  // flagged. out may be null (the cheap path); the trajectory is bit-for-bit
  // the same either way. dt is not checked.
  virtual void step(VehicleState& s, const DriveInput& u, double dt,
                    StepDiagnostics* out) const = 0;
  virtual Tier tier() const = 0;
  virtual const VehicleParams& params() const = 0;
  virtual Integrator integrator() const = 0;
  virtual std::size_t state_dimension() const = 0;

  // A new model of the tier, or std::invalid_argument with the reason when
  // the tier is not implemented or the parameters fail validate(). A lower
  // tier is never substituted.
  static std::unique_ptr<VehicleModel> create(Tier tier, const VehicleParams& params,
                                              Integrator integrator = Integrator::kRK4);

  // The non-throwing form: an empty pointer and, when reason is not null, the
  // reason in *reason (cleared to null on success).
  static std::unique_ptr<VehicleModel> try_create(Tier tier, const VehicleParams& params,
                                                  Integrator integrator, const char** reason);
};

}  // namespace korvo
