// The range sensor beside the step it rides along with: one 1080-beam,
// 270-degree scan and one L2 RK4 step, timed in alternating batches in the
// same loop so both see the same load, in thread CPU time. Reported: scan_ns,
// step_ns, their ratio (target: a scan costs no more than ten steps) and
// ns_per_beam. Then the same scan on a map world beside the centre-line
// track it was drawn from (the technical circuit rasterised at 5 cm a cell,
// with the same centre line), in alternating batches: map_over_track is the
// cost per beam on the map over that on the track (target: at most 2).
// Then projection onto a track and onto the same track ten times longer,
// whose cost should not grow with the length. Then the race's work per
// agent-step (projection, laps, contacts) beside a plain simulation of the
// same cars. Last, building tracks: circles of 10^5 and 10^6 points and a
// 1 km circuit at 1 cm (thread CPU time per track), and loading a map of
// 3000 x 2250 cells with its centre line taken from the free space.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "korvo/sim/simulation.hpp"
#include "korvo/vehicle_model.hpp"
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
      pts.push_back(
          {k * (a.x + f * (b.x - a.x)), k * (a.y + f * (b.y - a.y)), a.w_right, a.w_left});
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
  const auto model = korvo::VehicleModel::create(korvo::Tier::L2_DoubleTrack,
                                                 korvo::VehicleParams{}, korvo::Integrator::kRK4);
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

// A track drawn into a map: free cells where its surface is, with its own
// centre line.
korvo::world::Track drawn_as_map(const korvo::world::Track& t, double resolution) {
  double x0 = INFINITY, x1 = -INFINITY, y0 = INFINITY, y1 = -INFINITY;
  for (std::size_t k = 0; k < t.boundary_count(); ++k) {
    for (const korvo::Vec2 p : t.boundary(k)) {
      x0 = std::fmin(x0, p.x);
      x1 = std::fmax(x1, p.x);
      y0 = std::fmin(y0, p.y);
      y1 = std::fmax(y1, p.y);
    }
  }
  korvo::world::OccupancyGrid g;
  g.resolution = resolution;
  g.origin_x = x0 - 1.0;
  g.origin_y = y0 - 1.0;
  g.width = static_cast<std::size_t>((x1 - x0 + 2.0) / resolution);
  g.height = static_cast<std::size_t>((y1 - y0 + 2.0) / resolution);
  g.free.resize(g.width * g.height);
  for (std::size_t row = 0; row < g.height; ++row) {
    for (std::size_t col = 0; col < g.width; ++col) {
      const double x = g.origin_x + (static_cast<double>(col) + 0.5) * resolution;
      const double y = g.origin_y + (static_cast<double>(g.height - 1 - row) + 0.5) * resolution;
      g.free[row * g.width + col] = t.contains(x, y);
    }
  }
  korvo::world::Track::Rows centre;
  centre.points = t.points();
  return korvo::world::Track::from_map(std::move(g), std::move(centre), {}, "map", "map");
}

void BM_ScanMapBesideTrack(benchmark::State& st) {
  const korvo::world::Track track = shipped("technical");
  const korvo::world::Track map = drawn_as_map(track, 0.05);
  const korvo::world::ScanPattern pattern(1080, 1.5 * std::numbers::pi, 10.0);
  const std::vector<Pose> ps = poses(track, 97);
  std::vector<double> out(1080);
  double map_ns = 0.0, track_ns = 0.0;
  std::size_t scans = 0, k = 0;
  for (auto _ : st) {
    const Pose& p = ps[k++ % ps.size()];
    const double t0 = cpu_ns();
    for (int i = 0; i < 4; ++i) {
      map.lidar(p.x, p.y, p.yaw, pattern, {}, out);
      benchmark::DoNotOptimize(out.data());
    }
    const double t1 = cpu_ns();
    for (int i = 0; i < 4; ++i) {
      track.lidar(p.x, p.y, p.yaw, pattern, {}, out);
      benchmark::DoNotOptimize(out.data());
    }
    const double t2 = cpu_ns();
    map_ns += t1 - t0;
    track_ns += t2 - t1;
    scans += 4;
  }
  st.counters["map_ns_per_beam"] = map_ns / static_cast<double>(scans) / 1080.0;
  st.counters["track_ns_per_beam"] = track_ns / static_cast<double>(scans) / 1080.0;
  st.counters["map_over_track"] = map_ns / track_ns;
  const auto points = [](const korvo::world::Track& t) {
    std::size_t n = 0;
    for (std::size_t l = 0; l < t.boundary_count(); ++l) n += t.boundary(l).size();
    return static_cast<double>(n);
  };
  st.counters["map_wall_points"] = points(map);
  st.counters["track_wall_points"] = points(track);
}

// A circle of n points, 1.1 m either side, whose points lie `spacing` apart.
std::vector<korvo::world::TrackPoint> circle(std::size_t n, double spacing) {
  const double r = spacing * static_cast<double>(n) / (2.0 * std::numbers::pi);
  std::vector<korvo::world::TrackPoint> pts(n);
  for (std::size_t k = 0; k < n; ++k) {
    const double a = 2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n);
    pts[k] = {r * std::cos(a), r * std::sin(a), 1.1, 1.1};
  }
  return pts;
}

void BM_BuildCircle(benchmark::State& st) {
  const auto pts = circle(static_cast<std::size_t>(st.range(0)), 0.01);
  for (auto _ : st) benchmark::DoNotOptimize(korvo::world::Track(pts, "circle"));
  st.counters["points"] = static_cast<double>(pts.size());
}

void BM_BuildKilometreAtOneCentimetre(benchmark::State& st) {
  const korvo::world::Track base = shipped("technical");
  // The technical circuit enlarged to 1 km, a point every centimetre.
  const int k = static_cast<int>(std::ceil(1000.0 / base.length()));
  const korvo::world::Track big = scaled(base, k);
  std::vector<korvo::world::TrackPoint> pts;
  const std::size_t n = static_cast<std::size_t>(big.length() / 0.01);
  for (std::size_t i = 0; i < n; ++i) {
    const double s = big.length() * static_cast<double>(i) / static_cast<double>(n);
    const korvo::Vec2 p = big.point_at(s, 0.0);
    pts.push_back({p.x, p.y, 1.1, 1.1});
  }
  for (auto _ : st) benchmark::DoNotOptimize(korvo::world::Track(pts, "km"));
  st.counters["points"] = static_cast<double>(pts.size());
  st.counters["length_m"] = big.length();
}

void BM_LoadLargeMap(benchmark::State& st) {
  // The technical circuit enlarged to fill a 150 x 112 m map at 5 cm a cell.
  const korvo::world::Track big = scaled(shipped("technical"), 5);
  korvo::world::OccupancyGrid g;
  g.width = 3000;
  g.height = 2250;
  g.resolution = 0.05;
  g.origin_x = -75.0;
  g.origin_y = -56.25;
  g.free.resize(g.width * g.height);
  for (std::size_t row = 0; row < g.height; ++row) {
    for (std::size_t col = 0; col < g.width; ++col) {
      const double x = g.origin_x + (static_cast<double>(col) + 0.5) * g.resolution;
      const double y = g.origin_y + (static_cast<double>(g.height - 1 - row) + 0.5) * g.resolution;
      g.free[row * g.width + col] = big.contains(x, y);
    }
  }
  const korvo::world::MapStart start{big.points()[0].x, big.points()[0].y, {}};
  for (auto _ : st) {
    benchmark::DoNotOptimize(korvo::world::Track::from_map(g, {}, start, "large", "large"));
  }
  st.counters["cells"] = static_cast<double>(g.free.size());
  st.counters["length_m"] = big.length();
}

BENCHMARK_CAPTURE(BM_ScanBesideL2Step, oval, "oval");
BENCHMARK_CAPTURE(BM_ScanBesideL2Step, technical, "technical");
BENCHMARK_CAPTURE(BM_Project, technical_x1, 1);
BENCHMARK_CAPTURE(BM_Project, technical_x10, 10);
BENCHMARK(BM_RaceBesideSimulation);
BENCHMARK(BM_ScanMapBesideTrack);
BENCHMARK(BM_BuildCircle)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildKilometreAtOneCentimetre)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadLargeMap)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
