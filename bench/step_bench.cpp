// One model step per iteration, per tier and integrator, with and without
// diagnostics.
#include <benchmark/benchmark.h>

#include "korvo/vehicle_model.hpp"

namespace {

void BM_Step(benchmark::State& st, korvo::Tier tier, korvo::Integrator integrator,
             bool diagnostics) {
  auto model = korvo::VehicleModel::create(tier, korvo::VehicleParams{}, integrator);
  korvo::VehicleState s;
  s.vel_body.x = 5.0;
  korvo::StepDiagnostics d;
  korvo::StepDiagnostics* out = diagnostics ? &d : nullptr;
  const korvo::DriveInput u{0.1, 0.5};
  for (auto _ : st) {
    model->step(s, u, 0.001, out);
    benchmark::DoNotOptimize(s);
  }
}

using korvo::Integrator;
using korvo::Tier;
BENCHMARK_CAPTURE(BM_Step, L0_rk4, Tier::L0_Kinematic, Integrator::kRK4, false);
BENCHMARK_CAPTURE(BM_Step, L0_rk4_diag, Tier::L0_Kinematic, Integrator::kRK4, true);
BENCHMARK_CAPTURE(BM_Step, L0_semi, Tier::L0_Kinematic, Integrator::kSemiImplicitEuler, false);
BENCHMARK_CAPTURE(BM_Step, L0_semi_diag, Tier::L0_Kinematic, Integrator::kSemiImplicitEuler, true);
BENCHMARK_CAPTURE(BM_Step, L1_rk4, Tier::L1_Bicycle, Integrator::kRK4, false);
BENCHMARK_CAPTURE(BM_Step, L1_rk4_diag, Tier::L1_Bicycle, Integrator::kRK4, true);
BENCHMARK_CAPTURE(BM_Step, L1_semi, Tier::L1_Bicycle, Integrator::kSemiImplicitEuler, false);
BENCHMARK_CAPTURE(BM_Step, L1_semi_diag, Tier::L1_Bicycle, Integrator::kSemiImplicitEuler, true);
BENCHMARK_CAPTURE(BM_Step, L2_rk4, Tier::L2_DoubleTrack, Integrator::kRK4, false);
BENCHMARK_CAPTURE(BM_Step, L2_rk4_diag, Tier::L2_DoubleTrack, Integrator::kRK4, true);
BENCHMARK_CAPTURE(BM_Step, L2_semi, Tier::L2_DoubleTrack, Integrator::kSemiImplicitEuler, false);
BENCHMARK_CAPTURE(BM_Step, L2_semi_diag, Tier::L2_DoubleTrack, Integrator::kSemiImplicitEuler,
                  true);

}  // namespace
