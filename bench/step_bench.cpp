// One model step per iteration, per tier and integrator, with and without
// diagnostics, each beside its floor: the C maths library calls that step
// makes and nothing else. Then each case once more with steps and floors in
// alternating batches, and after the table the ratio step / floor per case
// from those.
// On a busy machine repeat and compare medians, e.g.
//   step_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "korvo/vehicle_model.hpp"
#include "libm_floor.hpp"
#include "ratio_report.hpp"

namespace {

using korvo::Integrator;
using korvo::Tier;

// The command of every step: steer left, mild throttle.
constexpr korvo::DriveInput kCommand{0.1, 0.5};
// Steps before the car is rewound to where it started, so the arguments the
// calls see stay of one kind however long the benchmark runs.
constexpr unsigned kRewind = 2048;

// A car that has driven 2 s under kCommand from 5 m/s, where the floor's
// arguments come from too.
korvo::VehicleState warmed_state(Tier tier) {
  korvo::VehicleState s;
  korvo::bench::floor_args(tier, kCommand, &s);
  return s;
}

void BM_Step(benchmark::State& st, Tier tier, Integrator integrator, bool diagnostics) {
  const korvo::VehicleState start = warmed_state(tier);
  const auto model = korvo::VehicleModel::create(tier, korvo::VehicleParams{}, integrator);
  korvo::VehicleState s = start;
  korvo::StepDiagnostics d;
  korvo::StepDiagnostics* out = diagnostics ? &d : nullptr;
  unsigned n = 0;
  for (auto _ : st) {
    model->step(s, kCommand, 0.001, out);
    benchmark::DoNotOptimize(s);
    if (++n == kRewind) {
      n = 0;
      s = start;
    }
  }
}

void BM_Floor(benchmark::State& st, Tier tier, Integrator integrator, bool diagnostics) {
  const korvo::bench::FloorArgs args = korvo::bench::floor_args(tier, kCommand);
  for (auto _ : st) korvo::bench::floor_step<false>(tier, integrator, diagnostics, args);
}

// Steps, floors and chained floors in alternating batches, so all see the same
// load; the ratio table is made from these.
void BM_StepOverFloor(benchmark::State& st, Tier tier, Integrator integrator, bool diagnostics) {
  korvo::VehicleState start;
  const korvo::bench::FloorArgs args = korvo::bench::floor_args(tier, kCommand, &start);
  const auto model = korvo::VehicleModel::create(tier, korvo::VehicleParams{}, integrator);
  korvo::VehicleState s = start;
  korvo::StepDiagnostics d;
  korvo::StepDiagnostics* out = diagnostics ? &d : nullptr;
  unsigned n = 0;
  auto step = [&] {
    model->step(s, kCommand, 0.001, out);
    benchmark::DoNotOptimize(s);
    if (++n == kRewind) {
      n = 0;
      s = start;
    }
  };
  auto floor = [&] { korvo::bench::floor_step<false>(tier, integrator, diagnostics, args); };
  auto chained = [&] { korvo::bench::floor_step<true>(tier, integrator, diagnostics, args); };
  // About 20 us per batch.
  const int calls = (tier == Tier::L2_DoubleTrack) ? 8 : 128;
  korvo::bench::interleave(st, calls, {"step", "floor", "chained"}, step, floor, chained);
}

struct Case {
  const char* name;
  Tier tier;
  Integrator integrator;
  bool diagnostics;
  bool has_target;  // the step should stay within 1.3x of its floor
};

constexpr double kTargetRatio = 1.3;

constexpr Case kCases[] = {
    {"L0_rk4", Tier::L0_Kinematic, Integrator::kRK4, false, true},
    {"L0_rk4_diag", Tier::L0_Kinematic, Integrator::kRK4, true, true},
    {"L0_semi", Tier::L0_Kinematic, Integrator::kSemiImplicitEuler, false, true},
    {"L0_semi_diag", Tier::L0_Kinematic, Integrator::kSemiImplicitEuler, true, true},
    {"L1_rk4", Tier::L1_Bicycle, Integrator::kRK4, false, true},
    {"L1_rk4_diag", Tier::L1_Bicycle, Integrator::kRK4, true, true},
    {"L1_semi", Tier::L1_Bicycle, Integrator::kSemiImplicitEuler, false, true},
    {"L1_semi_diag", Tier::L1_Bicycle, Integrator::kSemiImplicitEuler, true, true},
    {"L2_rk4", Tier::L2_DoubleTrack, Integrator::kRK4, false, true},
    {"L2_rk4_diag", Tier::L2_DoubleTrack, Integrator::kRK4, true, true},
    {"L2_semi", Tier::L2_DoubleTrack, Integrator::kSemiImplicitEuler, false, true},
    {"L2_semi_diag", Tier::L2_DoubleTrack, Integrator::kSemiImplicitEuler, true, true},
};

// From the interleaved runs: median times per call and the median ratios.
// The target applies to the floor; the chained floor shows how much of the
// rest is calls waiting for the results their arguments are computed from,
// and the step over it what the step's own arithmetic adds.
void print_ratios(const korvo::bench::RecordingReporter& rep) {
  std::printf("\n%-14s %10s %10s %7s %12s %7s  %s\n", "step", "step [ns]", "floor [ns]", "ratio",
              "chained [ns]", "ratio", "target (ratio to floor)");
  for (const Case& c : kCases) {
    const std::string name = std::string("BM_StepOverFloor/") + c.name;
    const double ratio = rep.counter(name, "step/floor");
    if (std::isnan(ratio)) continue;
    const char* verdict =
        !c.has_target ? "-" : (ratio <= kTargetRatio ? "<= 1.3 met" : "> 1.3 missed");
    std::printf("%-14s %10.1f %10.1f %7.3f %12.1f %7.3f  %s\n", c.name, rep.counter(name, "step"),
                rep.counter(name, "floor"), ratio, rep.counter(name, "chained"),
                rep.counter(name, "step/chained"), verdict);
  }
  // An L2 step evaluates its forces once per integrator stage that reads them
  // and once more at the new state, with or without diagnostics.
  std::printf("\n%-14s %12s %12s %14s\n", "L2 step", "step [ns]", "force evals", "per eval [ns]");
  for (const Case& c : kCases) {
    if (c.tier != Tier::L2_DoubleTrack) continue;
    const double step = rep.counter(std::string("BM_StepOverFloor/") + c.name, "step");
    if (std::isnan(step)) continue;
    const int evaluations = korvo::bench::l2_force_evaluations(c.integrator);
    std::printf("%-14s %12.1f %12d %14.1f\n", c.name, step, evaluations, step / evaluations);
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (const Case& c : kCases) {
    benchmark::RegisterBenchmark((std::string("BM_Step/") + c.name).c_str(), BM_Step, c.tier,
                                 c.integrator, c.diagnostics);
    benchmark::RegisterBenchmark((std::string("BM_Floor/") + c.name).c_str(), BM_Floor, c.tier,
                                 c.integrator, c.diagnostics);
  }
  for (const Case& c : kCases) {
    benchmark::RegisterBenchmark((std::string("BM_StepOverFloor/") + c.name).c_str(),
                                 BM_StepOverFloor, c.tier, c.integrator, c.diagnostics);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  korvo::bench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratios(reporter);
  benchmark::Shutdown();
  return 0;
}
