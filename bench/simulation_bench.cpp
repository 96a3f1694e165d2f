// Cost of one lockstep step per agent, for a growing fleet of L1 cars under
// the step-steer policy, hashing every step or every 100th; and the cost of
// folding one state into a trajectory hash.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "korvo/sim/hash.hpp"
#include "korvo/sim/manoeuvres.hpp"
#include "korvo/sim/simulation.hpp"

namespace {

void BM_Advance(benchmark::State& st) {
  const auto agents = static_cast<std::size_t>(st.range(0));
  korvo::sim::SimulationConfig config;
  config.hash_stride = static_cast<std::uint64_t>(st.range(1));
  korvo::sim::Simulation sim(config);
  for (std::size_t i = 0; i < agents; ++i) {
    korvo::sim::AgentSpec spec;
    spec.initial_state.vel_body.x = 5.0;
    spec.initial_state.pos.y = static_cast<double>(i);
    spec.policy = korvo::sim::step_steer(korvo::sim::StepSteerSpec{});
    sim.add_agent(std::move(spec));
  }
  for (auto _ : st) sim.advance();
  benchmark::DoNotOptimize(sim.state(0));
  // Seconds per agent-step.
  st.counters["agent_step"] =
      benchmark::Counter(static_cast<double>(st.iterations()) * static_cast<double>(agents),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Advance)->ArgNames({"agents", "stride"})->ArgsProduct({{1, 16, 256}, {1, 100}});

void BM_HashState(benchmark::State& st) {
  korvo::sim::TrajectoryHash h;
  korvo::VehicleState s;
  s.vel_body.x = 5.0;
  for (auto _ : st) {
    h.update(s);
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_HashState);

}  // namespace
