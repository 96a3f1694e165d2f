// The range sensor beside the step it rides along with: one 1080-beam,
// 270-degree scan and one L2 RK4 step, timed in alternating batches in the
// same loop so both see the same load, in thread CPU time. Reported: scan_ns,
// step_ns, their ratio (target: a scan costs no more than ten steps) and
// ns_per_beam. Then projection onto a track and onto the same track ten
// times longer, whose cost should not grow with the length. Last, the race's
// work per agent-step (projection, laps, contacts) beside a plain simulation
// of the same cars.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "korvo/sim/simulation.hpp"
#include "korvo/sim/simulation.hpp"
#include "korvo/vehicle_model.hpp"
#include "korvo/world/race.hpp"
#include "korvo/world/race.hpp"
#include "korvo/world/track.hpp"

namespace {

// Thread CPU time: on a shared machine wall time mostly measures the others.
double cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

korvo::world::Track shipped(const char* name) {
  return korvo::world::Track::load(std::string(KORVO_TRACKS_DIR) + "/" + name + ".csv");
}

// The same centre line scaled by k (widths unchanged): k times longer, k
// times as many points.
korvo::world::Track scaled(const korvo::world::Track& t, int k) {
  std::vector<korvo::world::TrackPoint> pts;
  const auto& src = t.points();
  for (std::size_t i = 0; i < src.size(); ++i) {
    const auto& a = src[i];
    const auto& b = src[(i + 1) % src.size()];
    for (int j = 0; j < k; ++j) {
      const double f = static_cast<double>(j) / k;
      pts.push_back({k * (a.x + f * (b.x - a.x)), k * (a.y + f * (b.y - a.y)), a.w_right, a.w_left});
    }
  }
  return korvo::world::Track(std::move(pts), "scaled");
}

// Poses along the centre line, slightly off it and turned a little.
struct Pose {
  double x, y, yaw;
};
std::vector<Pose> poses(const korvo::world::Track& t, int n) {
  std::vector<Pose> out;
  for (int i = 0; i < n; ++i) {
    const double s = t.length() * i / n;
    const auto p = t.point_at(s, 0.3 * std::sin(0.7 * i));
    out.push_back({p.x, p.y, t.heading_at(s) + 0.2 * std::cos(1.3 * i)});
  }
  return out;
}

void BM_ScanBesideL2Step(benchmark::State& st, const char* track_name) {
  const korvo::world::Track track = shipped(track_name);
  const korvo::world::ScanPattern pattern(1080, 1.5 * std::numbers::pi, 10.0);
  const std::vector<Pose> ps = poses(track, 97);
  std::vector<double> out(1080);
  const auto model = korvo::VehicleModel::create(korvo::Tier::L2_DoubleTrack, korvo::VehicleParams{},
                                                 korvo::Integrator::kRK4);
  korvo::VehicleState start;
  start.vel_body.x = 5.0;
  korvo::VehicleState s = start;
  const korvo::DriveInput u{0.1, 0.5};
  constexpr int kScans = 4, kSteps = 40;
  double scan_ns = 0.0, step_ns = 0.0;
  std::size_t scans = 0, steps = 0, k = 0;
  for (auto _ : st) {
    const double t0 = cpu_ns();
    for (int i = 0; i < kScans; ++i) {
      const Pose& p = ps[k++ % ps.size()];
      track.lidar(p.x, p.y, p.yaw, pattern, {}, out);
      benchmark::DoNotOptimize(out.data());
    }
    const double t1 = cpu_ns();
    for (int i = 0; i < kSteps; ++i) {
      model->step(s, u, 0.001, nullptr);
      benchmark::DoNotOptimize(s);
    }
    const double t2 = cpu_ns();
    s = start;
    scan_ns += t1 - t0;
    step_ns += t2 - t1;
    scans += kScans;
    steps += kSteps;
  }
  const double scan = scan_ns / static_cast<double>(scans);
  const double step = step_ns / static_cast<double>(steps);
  st.counters["scan_ns"] = scan;
  st.counters["step_ns"] = step;
  st.counters["scan_over_step"] = scan / step;
  st.counters["ns_per_beam"] = scan / 1080.0;
}

void BM_Project(benchmark::State& st, int scale) {
  const korvo::world::Track track = scaled(shipped("technical"), scale);
  std::vector<Pose> ps = poses(track, 1000);
  std::size_t k = 0;
  for (auto _ : st) {
    const Pose& p = ps[k++ % ps.size()];
    benchmark::DoNotOptimize(track.project(p.x, p.y));
  }
  st.counters["points"] = static_cast<double>(track.size());
}

// Four L1 cars driving slowly off the grid, no sensor: race steps and
// simulation steps in alternating batches, thread CPU time per agent-step.
void BM_RaceBesideSimulation(benchmark::State& st) {
  const korvo::world::Track track = shipped("oval");
  korvo::world::RaceConfig cfg;
  cfg.scan_beams = 0;
  cfg.grid_spacing = 1.0;
  korvo::world::Race race(track, cfg);
  korvo::sim::Simulation sim(korvo::sim::SimulationConfig{});
  sim.set_input_logging(true);
  const std::vector<korvo::DriveInput> acts(4, korvo::DriveInput{0.0, 0.5});
  for (int i = 0; i < 4; ++i) {
    race.add_car("car", korvo::Tier::L1_Bicycle, korvo::VehicleParams{});
    korvo::sim::AgentSpec spec;
    spec.tier = korvo::Tier::L1_Bicycle;
    spec.policy = [](const korvo::VehicleState&, double, korvo::sim::Rng&) {
      return korvo::DriveInput{0.0, 0.5};
    };
    sim.add_agent(spec);
  }
  race.set_actions(acts);
  double race_ns = 0.0, sim_ns = 0.0;
  std::size_t n = 0;
  for (auto _ : st) {
    const double t0 = cpu_ns();
    race.step(100);
    const double t1 = cpu_ns();
    sim.run(100);
    const double t2 = cpu_ns();
    race_ns += t1 - t0;
    sim_ns += t2 - t1;
    n += 400;
    if (race.step_count() >= 2000) {
      race.reset();
      race.set_actions(acts);
      sim.reset();
    }
  }
  st.counters["race_ns_per_agent_step"] = race_ns / static_cast<double>(n);
  st.counters["sim_ns_per_agent_step"] = sim_ns / static_cast<double>(n);
  st.counters["race_over_sim"] = race_ns / sim_ns;
}

BENCHMARK_CAPTURE(BM_ScanBesideL2Step, oval, "oval");
BENCHMARK_CAPTURE(BM_ScanBesideL2Step, technical, "technical");
BENCHMARK_CAPTURE(BM_Project, technical_x1, 1);
BENCHMARK_CAPTURE(BM_Project, technical_x10, 10);
BENCHMARK(BM_RaceBesideSimulation);

}  // namespace

BENCHMARK_MAIN();
