/*
 * Checks the episode layer, which drives a batch of races through step_episodes and reports into
 * the flat arrays of EpisodeArrays. An accepted call steps a race or, when its done flag is
 * already set, resets it to its master seed. New arrays therefore need one call before actions
 * take effect, and the final values of an episode stay readable until the next call. The tests
 * follow that cycle through rewards, penalties and flags, and compare doubles by bits where
 * results must be reproduced exactly. They also expect a refused call to leave the races
 * untouched.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <span>
#include <string>
#include <vector>

#include "korvo/world/episode.hpp"
#include "test_util.hpp"
#include "world_fixtures.hpp"

namespace {

using korvo::DriveInput;
using korvo::Tier;
using korvo::VehicleParams;
using korvo::test::bits;
using korvo::test::message_of;
using korvo::world::ActionScale;
using korvo::world::CarStatus;
using korvo::world::EpisodeArrays;
using korvo::world::EpisodeRules;
using korvo::world::Race;
using korvo::world::RaceConfig;

// The nine beams must agree with the 9 that the tests give to observation_size and EpisodeArrays,
// and the name "c" is the one the refusal messages quote.
std::unique_ptr<Race> make_race(std::size_t cars, std::uint64_t seed = 0) {
  RaceConfig cfg;
  cfg.master_seed = seed;
  cfg.scan_beams = 9;
  cfg.scan_noise = 0.01;
  cfg.start_jitter = 0.1;
  // The start line 10 m into a straight, so the grid lies on it too.
  std::vector<korvo::world::TrackPoint> pts =
      korvo::test::oval_track(10.0, 4.0, 0.5, 1.0, 1.0).points();
  std::rotate(pts.begin(), pts.begin() + 20, pts.end());
  auto race = std::make_unique<Race>(korvo::world::Track(std::move(pts), "straight"), cfg);
  for (std::size_t i = 0; i < cars; ++i) race->add_car("c", Tier::L1_Bicycle, VehicleParams{});
  return race;
}

TEST(WorldEpisode, ObservationRowIsTheRaceAsItIs) {
  auto race = make_race(2);
  const DriveInput go[2] = {{0.2, 3.0}, {-0.1, 2.0}};
  race->set_actions(go);
  race->step(300);
  // Nine ranges come first, then seven car values, so the row has 16 entries and the heading error
  // is the last, row[15].
  std::vector<double> row(korvo::world::observation_size(9));
  korvo::world::observe_car(*race, 1, row);
  const auto scan = race->scan(1);  // computed once per step: the same ranges
  for (std::size_t k = 0; k < 9; ++k) EXPECT_EQ(bits(row[k]), bits(scan[k]));
  const auto& st = race->state(1);
  const auto& c = race->car(1);
  const double expected[7] = {
      st.vel_body.x,
      st.vel_body.y,
      st.rates.z,
      st.steer,
      c.s,
      c.d,
      std::remainder(st.yaw - race->track().heading_at(c.s), 2.0 * std::numbers::pi)};
  for (std::size_t k = 0; k < 7; ++k) EXPECT_EQ(bits(row[9 + k]), bits(expected[k])) << k;
  EXPECT_LE(std::fabs(row[15]), std::numbers::pi);
  std::vector<double> short_row(3);
  EXPECT_EQ(
      message_of<std::invalid_argument>([&] { korvo::world::observe_car(*race, 0, short_row); }),
      "korvo_world: observation row has the wrong size");
}

TEST(WorldEpisode, NormalisedActionsScaleByTheCarsBounds) {
  VehicleParams p;
  p.steer_max = 0.3;
  p.accel_max = 5.0;
  p.decel_max = 9.0;
  struct Case {
    ActionScale scale;
    double a0, a1, steer, accel;
  };
  // Under kNormalised a positive second action scales by accel_max and a negative one by
  // decel_max: -0.5 gives -0.5 * 9 = -4.5. Values beyond 1 are scaled, not clamped, so 2.0 gives a
  // steer of 0.6, twice steer_max.
  const Case cases[] = {
      {ActionScale::kNormalised, 0.0, 0.0, 0.0, 0.0},
      {ActionScale::kNormalised, 1.0, 1.0, 0.3, 5.0},
      {ActionScale::kNormalised, -1.0, -1.0, -0.3, -9.0},
      {ActionScale::kNormalised, 0.5, -0.5, 0.15, -4.5},
      {ActionScale::kNormalised, 2.0, -2.0, 0.6, -18.0},
      {ActionScale::kPhysical, 0.2, -7.0, 0.2, -7.0},
  };
  for (const Case& c : cases) {
    const DriveInput u = korvo::world::action_command(c.scale, p, c.a0, c.a1);
    EXPECT_EQ(bits(u.steer_cmd), bits(c.steer)) << c.a0;
    EXPECT_EQ(bits(u.accel_cmd), bits(c.accel)) << c.a1;
  }
}

// Two cars in one race: car 0 drives off, car 1 steers right into the edge. The
// penalty falls once, in the step car 1 goes out; it stays terminated; the
// episode is done when car 0 is truncated too, and the next call resets it.
TEST(WorldEpisode, RewardsEndsAndResetOfOneRace) {
  auto race = make_race(2);
  Race* races[] = {race.get()};
  EpisodeRules rules;
  rules.action_repeat = 10;
  rules.max_env_steps = 80;
  rules.contact_penalty = 7.0;
  EpisodeArrays a(1, 2, 9);
  a.master_seeds[0] = 5;
  const std::vector<double> actions = {0.0, 2.0, -0.4, 6.0};
  korvo::world::step_episodes(races, actions, rules, a);  // done on construction: a reset
  EXPECT_EQ(race->step_count(), 0u);
  EXPECT_EQ(race->config().master_seed, 5u);
  EXPECT_EQ(a.rewards[0], 0.0);
  EXPECT_EQ(a.done[0], 0);
  // Taken after the reset, since a reward is the progress gained during one call.
  double progress0 = a.progress[0];
  int penalties = 0;
  std::uint64_t steps = 0;
  while (a.done[0] == 0) {
    const double before1 = a.progress[1];
    // Read before the call overwrites it: the penalty belongs to the one call that turns the
    // status to kOut.
    const bool out_before = a.status[1] == static_cast<std::int8_t>(CarStatus::kOut);
    korvo::world::step_episodes(races, actions, rules, a);
    ++steps;
    EXPECT_EQ(bits(a.rewards[0]), bits(race->car(0).progress - progress0));
    progress0 = race->car(0).progress;
    if (!out_before && a.status[1] == static_cast<std::int8_t>(CarStatus::kOut)) {
      ++penalties;
      // The grouping matters for a comparison by bits: the progress difference is rounded first,
      // then the penalty is subtracted.
      EXPECT_EQ(bits(a.rewards[1]), bits((race->car(1).progress - before1) - 7.0));
    }
    if (out_before) {
      EXPECT_EQ(a.rewards[1], 0.0);  // stopped dead, no further penalty
      EXPECT_EQ(a.terminated[1], 1);
      EXPECT_EQ(a.truncated[1], 0);
    }
    // env_steps counts calls, not the ten race steps that action_repeat asks for in each.
    EXPECT_EQ(a.env_steps[0], steps);
    EXPECT_EQ(a.truncated[0], steps >= 80 ? 1 : 0);
    // Ends the test if done is never set, where the loop would otherwise run on.
    ASSERT_LE(steps, 80u);
  }
  EXPECT_EQ(penalties, 1);
  EXPECT_EQ(steps, 80u);
  EXPECT_EQ(bits(a.time[0]), bits(race->time()));
  // The next call resets the race to its master seed and ignores the actions.
  a.master_seeds[0] = 9;
  korvo::world::step_episodes(races, actions, rules, a);
  EXPECT_EQ(race->step_count(), 0u);
  EXPECT_EQ(race->config().master_seed, 9u);
  EXPECT_EQ(a.env_steps[0], 0u);
  EXPECT_EQ(a.terminated[1], 0);
  EXPECT_EQ(a.status[1], 0);
}

// Many races: any thread count gives the same bits; a bad action anywhere
// leaves every race as it was.
TEST(WorldEpisode, ThreadCountsAgreeAndBadActionsChangeNothing) {
  korvo::sim::ThreadPool pool(2);
  const auto run = [&pool](std::size_t threads) {
    const korvo::sim::Parallel parallel{&pool, threads};
    std::vector<std::unique_ptr<Race>> owned;
    std::vector<Race*> races;
    for (std::uint64_t r = 0; r < 5; ++r) {
      owned.push_back(make_race(1, r));
      races.push_back(owned.back().get());
    }
    EpisodeRules rules;
    rules.max_env_steps = 30;
    rules.actions = ActionScale::kNormalised;
    EpisodeArrays a(5, 1, 9);
    // These replace the seeds the races were built with at the first call, which is a reset.
    for (std::uint64_t r = 0; r < 5; ++r) a.master_seeds[r] = 100 + r;
    std::vector<double> actions(10);
    std::vector<double> trace;
    int ends = 0;
    // Call 0 resets, calls 1 to 30 step and call 31 resets again, so 70 calls take a race that
    // stays on the track through two truncations and into a third episode.
    for (int k = 0; k < 70; ++k) {
      // Race 4 steers hard into the edge, again after every reset.
      for (std::size_t r = 0; r < 5; ++r) {
        actions[2 * r] = r == 4 ? 1.0 : 0.3 * std::sin(0.1 * k + static_cast<double>(r));
        actions[2 * r + 1] = r == 4 ? 1.0 : 0.5;
      }
      korvo::world::step_episodes(races, actions, rules, a, parallel);
      trace.insert(trace.end(), a.observations.begin(), a.observations.end());
      trace.insert(trace.end(), a.rewards.begin(), a.rewards.end());
      for (std::size_t r = 0; r < 5; ++r) {
        // Packs both flags into one number: 0 for neither, 1 for terminated, 2 for truncated, 3
        // for both.
        trace.push_back(a.terminated[r] + 2.0 * a.truncated[r]);
        ends += a.terminated[r] + a.truncated[r];
      }
    }
    EXPECT_GE(ends, 5);  // races 0 to 3 truncated after 30 steps, race 4 out
    std::vector<double> bad = actions;
    // Index 5 is the acceleration of race 2 (2 * 2 + 1). Races 0 and 1 have valid actions, so they
    // would have moved if checking and stepping went race by race.
    bad[5] = NAN;
    std::vector<std::uint64_t> counts;
    for (Race* race : races) counts.push_back(race->step_count());
    EXPECT_EQ(message_of<std::invalid_argument>(
                  [&] { korvo::world::step_episodes(races, bad, rules, a, parallel); }),
              "korvo_world: race 2, " + korvo::world::car_and_time(*races[2], 0) +
                  ": actions must be finite");
    for (std::size_t r = 0; r < 5; ++r) EXPECT_EQ(races[r]->step_count(), counts[r]);
    return trace;
  };
  const auto one = run(1);
  for (const std::size_t threads : {2u, 3u}) {
    const auto many = run(threads);
    ASSERT_EQ(one.size(), many.size());
    EXPECT_EQ(std::memcmp(one.data(), many.data(), one.size() * sizeof(double)), 0) << threads;
  }
}

TEST(WorldEpisode, RefusalsNameTheProblemAndChangeNothing) {
  auto first = make_race(1), second = make_race(1);
  EpisodeRules rules;
  rules.actions = ActionScale::kNormalised;
  EpisodeArrays a(2, 1, 9);
  Race* both[] = {first.get(), second.get()};
  // After this call neither race is done, so the cases below reach the handling of actions with
  // both counters at 0.
  korvo::world::step_episodes(both, std::vector<double>(4), rules, a);  // the resets
  Race* twice[] = {first.get(), first.get()};
  struct Case {
    std::span<Race* const> races;
    std::vector<double> actions;
    std::string message;
  };
  // 1e308 is finite but overflows to infinity once scaled, so the product has to be checked as
  // well as the input. The last case passes two values, which make one action where two races of
  // one car need two.
  const Case cases[] = {
      {twice, std::vector<double>(4), "korvo_world: a race appears more than once in races"},
      {both,
       {0.0, 0.0, 0.0, 1e308},
       "korvo_world: race 1, car 'c' at 0.000 s: actions scale to commands that are not finite"},
      {both,
       {0.0, INFINITY, 0.0, 0.0},
       "korvo_world: race 0, car 'c' at 0.000 s: actions must be finite"},
      {both, std::vector<double>(2), "korvo_world: expected 2 actions, got 1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message_of<std::invalid_argument>(
                  [&] { korvo::world::step_episodes(c.races, c.actions, rules, a); }),
              c.message);
    EXPECT_EQ(first->step_count() + second->step_count(), 0u);
    EXPECT_EQ(a.env_steps[0] + a.env_steps[1], 0u);
  }
}

}  // namespace
