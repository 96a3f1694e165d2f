// Makes n model steps, or n floors, of one case and nothing else after the
// same warm-up, so that a library-call tracer can compare their maths calls:
//   libm_calls TIER INTEGRATOR DIAGNOSTICS step|floor N
// with TIER 0 to 2, INTEGRATOR 0 (RK4) or 1 (semi-implicit Euler) and
// DIAGNOSTICS 0 or 1. count_libm_calls.sh runs it under ltrace.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "korvo/vehicle_model.hpp"
#include "libm_floor.hpp"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s TIER INTEGRATOR DIAGNOSTICS step|floor N\n", argv[0]);
    return 2;
  }
  const auto tier = static_cast<korvo::Tier>(std::atoi(argv[1]));
  const auto integrator = static_cast<korvo::Integrator>(std::atoi(argv[2]));
  const bool diagnostics = std::atoi(argv[3]) != 0;
  const bool floor = std::strcmp(argv[4], "floor") == 0;
  const long n = std::atol(argv[5]);
  const korvo::DriveInput command{0.1, 0.5};

  korvo::VehicleState s;
  const korvo::bench::FloorArgs args = korvo::bench::floor_args(tier, command, &s);
  const auto model = korvo::VehicleModel::create(tier, korvo::VehicleParams{}, integrator);
  korvo::StepDiagnostics d;
  for (long i = 0; i < n; ++i) {
    if (floor) {
      korvo::bench::floor_step<false>(tier, integrator, diagnostics, args);
    } else {
      model->step(s, command, 0.001, diagnostics ? &d : nullptr);
    }
  }
  std::printf("%.17g\n", s.pos.x);
  return 0;
}
