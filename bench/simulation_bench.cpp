// Cost of one lockstep step per agent, for a growing fleet of L1 cars under
// the step-steer policy, hashing every step or every 100th; the cost of
// folding one state into a trajectory hash; and, after the table, the
// simulation's overhead per agent-step beyond the model step, against its
// budget: hashing one state plus 50 ns; then the hash cost per agent-step of
// a 16-agent fleet with the agents' chains interleaved against one chain at a
// time.
// On a busy machine repeat and compare medians, e.g.
//   simulation_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "korvo/sim/hash.hpp"
#include "korvo/sim/manoeuvres.hpp"
#include "korvo/sim/simulation.hpp"
#include "ratio_report.hpp"

namespace {

constexpr std::int64_t kFleets[] = {1, 16, 256};
constexpr double kBudgetBeyondHashNs = 50.0;

korvo::sim::Simulation make_fleet(std::size_t agents, std::uint64_t hash_stride) {
  korvo::sim::SimulationConfig config;
  config.hash_stride = hash_stride;
  korvo::sim::Simulation sim(config);
  for (std::size_t i = 0; i < agents; ++i) {
    korvo::sim::AgentSpec spec;
    spec.initial_state.vel_body.x = 5.0;
    spec.initial_state.pos.y = static_cast<double>(i);
    spec.policy = korvo::sim::step_steer(korvo::sim::StepSteerSpec{});
    sim.add_agent(std::move(spec));
  }
  return sim;
}

void BM_Advance(benchmark::State& st) {
  const auto agents = static_cast<std::size_t>(st.range(0));
  korvo::sim::Simulation sim = make_fleet(agents, static_cast<std::uint64_t>(st.range(1)));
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

// A fleet's advance beside the two things it must do anyway: the agents'
// model steps (same models, with diagnostics, on copies of their states) and
// hashing their states, in alternating batches so all three see the same
// load. Times are per call, for the whole fleet.
void BM_Overhead(benchmark::State& st) {
  const auto agents = static_cast<std::size_t>(st.range(0));
  korvo::sim::Simulation sim = make_fleet(agents, 1);
  // Into the turn: the step comes at 1 s.
  sim.run(2000);
  std::vector<korvo::VehicleState> states;
  std::vector<korvo::DriveInput> inputs;
  for (std::size_t i = 0; i < agents; ++i) {
    states.push_back(sim.state(i));
    inputs.push_back({0.1, korvo::sim::hold_speed(sim.state(i), 5.0, 4.0)});
  }
  std::vector<korvo::StepDiagnostics> diagnostics(agents);
  std::vector<korvo::sim::TrajectoryHash> hashes(agents);

  auto advance = [&] { sim.advance(); };
  auto step = [&] {
    for (std::size_t i = 0; i < agents; ++i) {
      sim.model(i).step(states[i], inputs[i], 0.001, &diagnostics[i]);
    }
    benchmark::DoNotOptimize(states.data());
  };
  std::vector<korvo::sim::TrajectoryHash*> hash_ptrs;
  std::vector<const korvo::VehicleState*> state_ptrs;
  for (std::size_t i = 0; i < agents; ++i) {
    hash_ptrs.push_back(&hashes[i]);
    state_ptrs.push_back(&states[i]);
  }
  // As advance hashes: the agents' chains interleaved.
  auto hash = [&] {
    korvo::sim::TrajectoryHash::update_each(hash_ptrs.data(), state_ptrs.data(), agents);
    benchmark::DoNotOptimize(hashes.data());
  };
  // About 20 us per batch.
  const int calls = std::max(1, static_cast<int>(32 / agents));
  korvo::bench::interleave(st, calls, {"advance", "step", "hash"}, advance, step, hash);
}
BENCHMARK(BM_Overhead)->ArgName("agents")->Arg(1)->Arg(16)->Arg(256);

// Hashing a fleet's states: one agent's chain after the other, as a lone
// TrajectoryHash::update does, against the chains interleaved, as advance
// does. Same states, same hash values; per call, for the whole fleet.
void BM_HashFleet(benchmark::State& st) {
  const auto agents = static_cast<std::size_t>(st.range(0));
  korvo::sim::Simulation sim = make_fleet(agents, 1);
  sim.run(2000);
  std::vector<korvo::VehicleState> states;
  for (std::size_t i = 0; i < agents; ++i) states.push_back(sim.state(i));
  std::vector<korvo::sim::TrajectoryHash> serial(agents);
  std::vector<korvo::sim::TrajectoryHash> lanes(agents);
  std::vector<korvo::sim::TrajectoryHash*> lane_ptrs;
  std::vector<const korvo::VehicleState*> state_ptrs;
  for (std::size_t i = 0; i < agents; ++i) {
    lane_ptrs.push_back(&lanes[i]);
    state_ptrs.push_back(&states[i]);
  }
  auto one_chain = [&] {
    for (std::size_t i = 0; i < agents; ++i) serial[i].update(states[i]);
    benchmark::DoNotOptimize(serial.data());
  };
  auto interleaved = [&] {
    korvo::sim::TrajectoryHash::update_each(lane_ptrs.data(), state_ptrs.data(), agents);
    benchmark::DoNotOptimize(lanes.data());
  };
  const int calls = std::max(1, static_cast<int>(64 / agents));
  korvo::bench::interleave(st, calls, {"interleaved", "one_chain"}, interleaved, one_chain);
  if (serial[agents - 1].value() != lanes[agents - 1].value()) st.SkipWithError("hashes differ");
}
BENCHMARK(BM_HashFleet)->ArgName("agents")->Arg(16);

// Hash cost per agent-step in the 16-agent fleet, interleaved against one
// chain at a time, from BM_HashFleet.
void print_hash_lanes(const korvo::bench::RecordingReporter& rep) {
  const std::string name = "BM_HashFleet/agents:16";
  const double interleaved = rep.counter(name, "interleaved") / 16.0;
  const double one_chain = rep.counter(name, "one_chain") / 16.0;
  if (std::isnan(interleaved)) return;
  std::printf(
      "\nhash per agent-step, 16 agents: interleaved %.1f ns, one chain %.1f ns, ratio %.3f\n",
      interleaved, one_chain, rep.counter(name, "interleaved/one_chain"));
}

// Per agent-step, from the interleaved runs: the overhead of advance beyond
// the model step, against hashing one state plus 50 ns.
void print_overhead(const korvo::bench::RecordingReporter& rep) {
  std::printf("\n%-7s %10s %10s %10s %14s %12s %8s  %s\n", "agents", "advance", "step", "hash",
              "overhead [ns]", "budget [ns]", "/budget", "target");
  for (const std::int64_t agents : kFleets) {
    const std::string name = "BM_Overhead/agents:" + std::to_string(agents);
    const auto n = static_cast<double>(agents);
    const double advance = rep.counter(name, "advance") / n;
    const double step = rep.counter(name, "step") / n;
    const double hash = rep.counter(name, "hash") / n;
    if (std::isnan(advance)) continue;
    const double overhead = advance - step;
    const double budget = hash + kBudgetBeyondHashNs;
    std::printf("%-7lld %10.1f %10.1f %10.1f %14.1f %12.1f %8.3f  %s\n",
                static_cast<long long>(agents), advance, step, hash, overhead, budget,
                overhead / budget, overhead <= budget ? "met" : "MISSED");
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  korvo::bench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_overhead(reporter);
  print_hash_lanes(reporter);
  benchmark::Shutdown();
  return 0;
}
