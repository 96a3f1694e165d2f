// Steps one car by hand, then runs the canonical conformance scenario and
// prints its trajectory hash: the number to compare with the published one.
#include <cstdio>

#include <korvo/params.hpp>
#include <korvo/sim/manoeuvres.hpp>
#include <korvo/state.hpp>
#include <korvo/vehicle_model.hpp>

int main() {
  // One second of a bicycle-model car at 5 m/s with 0.1 rad of left steer.
  const korvo::VehicleParams params;  // provisional defaults, no measured car
  const auto model = korvo::VehicleModel::create(korvo::Tier::L1_Bicycle, params);
  korvo::VehicleState state;
  state.vel_body.x = 5.0;                   // [m/s]
  const korvo::DriveInput input{0.1, 0.0};  // steer [rad], acceleration [m/s^2]
  for (int i = 0; i < 1000; ++i) model->step(state, input, 0.001, nullptr);
  std::printf("after 1 s: x %.3f m, y %.3f m, yaw rate %.3f rad/s\n", state.pos.x, state.pos.y,
              state.yaw_rate());

  korvo::sim::ConformanceSpec spec;
  auto sim = korvo::sim::make_conformance_run(spec);
  sim.run_for(spec.duration);
  std::printf("conformance trajectory hash %s\n", sim.trajectory_hash().c_str());
  return 0;
}
