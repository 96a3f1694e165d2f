#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "korvo/sim/thread_pool.hpp"
#include "korvo/world/race.hpp"
#include "test_util.hpp"
#include "world_fixtures.hpp"

namespace {

using korvo::DriveInput;
using korvo::Tier;
using korvo::VehicleParams;
using korvo::VehicleState;
using korvo::sim::Parallel;
using korvo::sim::ThreadPool;
using korvo::test::bits;
using korvo::test::message_of;
using korvo::world::CarRecord;
using korvo::world::Race;
using korvo::world::RaceConfig;

constexpr double kRadius = 3.0;

// Four cars of every tier on a circle of radius 3 m, driven by constant
// actions that depend on the race: car 0 holds the circle of its grid slot
// and finishes two laps where nothing hits it, the others steer too much or
// too little and leave the track or hit each other. A noisy 91-beam sensor
// draws from every car's stream.
std::unique_ptr<Race> make_race(const korvo::world::Track& track, int k,
                                std::vector<DriveInput>& actions) {
  RaceConfig cfg;
  cfg.dt = 0.005;
  cfg.laps = 2;
  cfg.scan_beams = 91;
  cfg.scan_noise = 0.01;
  cfg.master_seed = 7 + static_cast<std::uint64_t>(k);
  cfg.grid_spacing = 0.8;  // close enough for the cars to meet
  auto race = std::make_unique<Race>(track, cfg);
  const Tier tiers[] = {Tier::L0_Kinematic, Tier::L1_Bicycle, Tier::L2_DoubleTrack,
                        Tier::L1_Bicycle};
  const char* const names[] = {"c0", "c1", "c2", "c3"};
  const VehicleParams p;
  actions.clear();
  for (int i = 0; i < 4; ++i) {
    race->add_car(names[i], tiers[i], p);
    const double radius = (i % 2 == 0) ? kRadius - 0.25 : kRadius + 0.25;
    const double steer = std::atan(p.wheelbase() / radius);
    const double factor = i == 0 ? 1.0 : 1.0 + (0.3 * static_cast<double>(((k + i) % 3) - 1));
    actions.push_back(DriveInput{steer * factor, i == 0 ? 3.0 : 1.0 + (0.5 * i)});
  }
  return race;
}

// Everything a race shows, as text and bit patterns.
std::vector<std::string> snapshot(Race& race) {
  std::vector<std::string> out{race.trajectory_hash(), std::to_string(race.step_count()),
                               race.input_log_digest()};
  for (std::size_t i = 0; i < race.car_count(); ++i) {
    const CarRecord& c = race.car(i);
    std::ostringstream rec;
    rec << static_cast<int>(c.status) << ' ' << c.laps << ' ' << bits(c.progress) << ' '
        << static_cast<int>(c.contact) << ' ' << c.contact_other << ' ' << c.contact_step;
    for (double t : c.lap_times) rec << ' ' << bits(t);
    out.push_back(rec.str());
    const VehicleState& s = race.state(i);
    out.emplace_back(reinterpret_cast<const char*>(&s), sizeof s);
    const auto scan = race.scan(i);
    out.emplace_back(reinterpret_cast<const char*>(scan.data()), scan.size_bytes());
  }
  return out;
}

// Steps `count` races in chunks, scanning after each chunk as an environment
// would, and returns what every race showed after every chunk.
std::vector<std::string> run_races(std::size_t count, Parallel parallel) {
  const korvo::world::Track track = korvo::test::circle_track(64, kRadius, 1.0, 1.0);
  std::vector<std::unique_ptr<Race>> owned;
  std::vector<std::vector<DriveInput>> actions(count);
  std::vector<Race*> races;
  std::vector<std::span<const DriveInput>> spans;
  for (std::size_t k = 0; k < count; ++k) {
    owned.push_back(make_race(track, static_cast<int>(k), actions[k]));
    races.push_back(owned.back().get());
    spans.emplace_back(actions[k]);
  }
  std::vector<std::string> seen;
  for (int chunk = 0; chunk < 16; ++chunk) {
    korvo::world::step_races(races, spans, 90, {}, parallel);
    korvo::world::scan_races(races, parallel);
    for (Race* r : races) {
      const auto s = snapshot(*r);
      seen.insert(seen.end(), s.begin(), s.end());
    }
  }
  return seen;
}

// Five races split over 2 and 3 threads, and one race or two whose cars are
// spread over the threads instead, give what one thread gives: the same
// hashes, laps, contacts, states and (noisy) scans after every call. The
// scenario has finished cars, laps, edge and car contacts.
TEST(ParallelRace, SameBitsForEveryThreadCount) {
  ThreadPool pool(2);
  for (const std::size_t count : {5u, 2u, 1u}) {
    const std::vector<std::string> serial = run_races(count, Parallel{});
    for (const std::size_t threads : {1u, 2u, 3u}) {
      EXPECT_EQ(run_races(count, Parallel{&pool, threads}), serial)
          << count << " races, " << threads << " threads";
    }
  }
  // What the scenario covers.
  const korvo::world::Track track = korvo::test::circle_track(64, kRadius, 1.0, 1.0);
  std::vector<DriveInput> acts;
  bool lap = false, finished = false, edge = false, car = false;
  for (int k = 0; k < 5; ++k) {
    auto race = make_race(track, k, acts);
    race->set_actions(acts);
    race->step(1440);
    for (std::size_t i = 0; i < 4; ++i) {
      const CarRecord& c = race->car(i);
      lap |= c.laps > 0;
      finished |= c.status == korvo::world::CarStatus::kFinished;
      edge |= c.contact == korvo::world::ContactKind::kEdge;
      car |= c.contact == korvo::world::ContactKind::kCar;
    }
  }
  EXPECT_TRUE(lap && finished && edge && car);
}

// Two threads step their own races over one pool at once.
TEST(ParallelRace, TwoCallersShareOnePool) {
  ThreadPool pool(2);
  const std::vector<std::string> serial = run_races(3, Parallel{});
  std::vector<std::string> other;
  std::thread t([&] { other = run_races(3, Parallel{&pool, 2}); });
  EXPECT_EQ(run_races(3, Parallel{&pool, 3}), serial);
  t.join();
  EXPECT_EQ(other, serial);
}

struct Fleet {
  korvo::world::Track track = korvo::test::circle_track(64, kRadius, 1.0, 1.0);
  std::vector<std::vector<DriveInput>> actions{3};
  std::vector<std::unique_ptr<Race>> owned;
  std::vector<Race*> races;
  Fleet() {
    for (int k = 0; k < 3; ++k) {
      owned.push_back(make_race(track, k, actions[k]));
      races.push_back(owned.back().get());
    }
  }
  std::vector<std::span<const DriveInput>> spans() const {
    return {actions[0], actions[1], actions[2]};
  }
};

// Actions are checked for every race before any race's change; the message
// names the race.
TEST(ParallelRace, InvalidActionsOfOneRaceChangeNoRace) {
  Fleet f;
  const auto before = f.spans();
  korvo::world::step_races(f.races, before, 10);
  std::vector<std::vector<DriveInput>> held;
  for (const Race* r : f.races) held.push_back(r->actions());
  std::vector<DriveInput> nan_row = f.actions[2];
  nan_row[1].accel_cmd = std::nan("");
  std::vector<DriveInput> short_row(2);
  std::vector<DriveInput> other(4, DriveInput{0.1, 0.0});
  struct Case {
    const std::vector<DriveInput>* last;
    const char* message;
  };
  for (const Case c :
       {Case{&nan_row, "korvo_world: race 2: car 'c1' at 0.050 s: actions must be finite"},
        Case{&short_row, "korvo_world: race 2: expected one action per car (4), got 2"}}) {
    const std::span<const DriveInput> acts[] = {other, other, *c.last};
    EXPECT_EQ(
        message_of<std::invalid_argument>([&] { korvo::world::step_races(f.races, acts, 10); }),
        c.message);
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_EQ(f.races[k]->step_count(), 10u);
      EXPECT_EQ(std::memcmp(f.races[k]->actions().data(), held[k].data(), 4 * sizeof(DriveInput)),
                0);
    }
  }
}

TEST(ParallelRace, RefusesARaceListedTwiceAndNull) {
  Fleet f;
  ThreadPool pool(1);
  const auto acts = f.spans();
  std::vector<Race*> twice = {f.races[0], f.races[1], f.races[0]};
  std::vector<Race*> null = {f.races[0], nullptr, f.races[2]};
  EXPECT_EQ(message_of<std::invalid_argument>([&] {
              korvo::world::step_races(twice, acts, 5, {}, Parallel{&pool, 2});
            }),
            "korvo_world: a race appears more than once in races");
  EXPECT_EQ(message_of<std::invalid_argument>([&] { korvo::world::scan_races(twice); }),
            "korvo_world: a race appears more than once in races");
  EXPECT_EQ(message_of<std::invalid_argument>([&] { korvo::world::step_races(null, acts, 5); }),
            "korvo_world: races must not be null");
  for (const Race* r : f.races) EXPECT_EQ(r->step_count(), 0u);
}

// An interrupt thrown between two chunks leaves every race at the same step
// boundary, whatever the number of threads.
TEST(ParallelRace, InterruptStopsEveryRaceAtOneStepBoundary) {
  struct Stop {};
  ThreadPool pool(2);
  for (const std::size_t threads : {1u, 2u, 3u}) {
    Fleet f;
    for (auto& a : f.actions) a.assign(4, DriveInput{0.0, 0.2});  // slow enough to race on
    int calls = 0;
    const auto interrupt = [&] {
      if (++calls == 2) throw Stop{};
    };
    EXPECT_THROW(
        korvo::world::step_races(f.races, f.spans(), 5000, interrupt, Parallel{&pool, threads}),
        Stop);
    const std::uint64_t at = f.races[0]->step_count();
    EXPECT_GT(at, 0u);
    EXPECT_LT(at, 5000u);
    for (const Race* r : f.races) {
      EXPECT_EQ(r->step_count(), at) << threads << " threads";
      EXPECT_FALSE(r->over());
    }
  }
}

}  // namespace
