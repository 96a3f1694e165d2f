#include "korvo/world/episode.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <stdexcept>
#include <string>

namespace korvo::world {
namespace {

void check(bool ok, const std::string& message) {
  if (!ok) throw std::invalid_argument("korvo_world: " + message);
}

// Race r's cars: observations, rewards and ends after an env step (or, just
// reset, the first observation with reward 0 and no end).
void finish_rows(Race& race, std::size_t r, bool was_reset, const EpisodeRules& rules,
                 EpisodeArrays& a) {
  const std::size_t n = a.cars_per_race;
  bool all_done = true;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t row = r * n + i;
    const std::size_t size = a.row_size();
    observe_car(race, i, std::span<double>(a.observations).subspan(row * size, size));
    const CarRecord& c = race.car(i);
    const auto status = static_cast<std::int8_t>(c.status);
    if (was_reset) {
      a.rewards[row] = 0.0;
      a.terminated[row] = 0;
      a.truncated[row] = 0;
    } else {
      double reward = c.progress - a.progress[row];
      // The penalty falls in the step the car went out.
      const auto out = static_cast<std::int8_t>(CarStatus::kOut);
      if (status == out && a.status[row] != out) reward -= rules.contact_penalty;
      const bool terminated = c.status != CarStatus::kRacing;
      a.rewards[row] = reward;
      a.terminated[row] = terminated ? 1 : 0;
      a.truncated[row] = (!terminated && a.env_steps[r] >= rules.max_env_steps) ? 1 : 0;
      all_done = all_done && (terminated || a.truncated[row] != 0);
    }
    a.progress[row] = c.progress;
    a.laps[row] = c.laps;
    a.status[row] = status;
  }
  a.time[r] = race.time();
  a.done[r] = (!was_reset && all_done) ? 1 : 0;
}

}  // namespace

void observe_car(Race& race, std::size_t i, std::span<double> row) {
  const std::size_t beams = race.beams();
  check(row.size() == observation_size(beams), "observation row has the wrong size");
  const std::span<const double> scan = race.scan(i);
  std::copy(scan.begin(), scan.end(), row.begin());
  const VehicleState& st = race.state(i);
  const CarRecord& c = race.car(i);
  double* out = row.data() + beams;
  out[0] = st.vel_body.x;
  out[1] = st.vel_body.y;
  out[2] = st.rates.z;
  out[3] = st.steer;
  out[4] = c.s;
  out[5] = c.d;
  // IEEE remainder: exact, into [-pi, pi].
  out[6] = std::remainder(st.yaw - race.track().heading_at(c.s), 2.0 * std::numbers::pi);
}

DriveInput action_command(ActionScale scale, const VehicleParams& p, double a0, double a1) {
  if (scale == ActionScale::kPhysical) return DriveInput{a0, a1};
  return DriveInput{a0 * p.steer_max, a1 >= 0.0 ? a1 * p.accel_max : a1 * p.decel_max};
}

EpisodeArrays::EpisodeArrays(std::size_t races_, std::size_t cars_per_race_, std::size_t beams_)
    : races(races_), cars_per_race(cars_per_race_), beams(beams_) {
  const std::size_t n = rows();
  observations.assign(n * row_size(), 0.0);
  rewards.assign(n, 0.0);
  terminated.assign(n, 0);
  truncated.assign(n, 0);
  progress.assign(n, 0.0);
  laps.assign(n, 0);
  status.assign(n, 0);
  env_steps.assign(races, 0);
  time.assign(races, 0.0);
  master_seeds.assign(races, 0);
  done.assign(races, 1);
}

void step_episodes(std::span<Race* const> races, std::span<const double> actions,
                   const EpisodeRules& rules, EpisodeArrays& a, sim::Parallel parallel,
                   const Interrupt& interrupt) {
  check(races.size() == a.races,
        "expected " + std::to_string(a.races) + " races, got " + std::to_string(races.size()));
  check(actions.size() == 2 * a.rows(), "expected " + std::to_string(a.rows()) + " actions, got " +
                                            std::to_string(actions.size() / 2));
  for (std::size_t r = 0; r < races.size(); ++r) {
    check(races[r] != nullptr, "races must not be None");
    check(races[r]->car_count() == a.cars_per_race && races[r]->beams() == a.beams,
          "race " + std::to_string(r) + " has " + std::to_string(races[r]->car_count()) +
              " cars and " + std::to_string(races[r]->beams()) + " beams, expected " +
              std::to_string(a.cars_per_race) + " and " + std::to_string(a.beams));
  }
  {
    std::vector<const Race*> sorted(races.begin(), races.end());
    std::sort(sorted.begin(), sorted.end(), std::less<const Race*>());
    check(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end(),
          "a race appears more than once in races");
  }
  // Every racing car's action is checked before any race changes.
  std::vector<Race*> live;
  std::vector<std::vector<DriveInput>> commands;
  for (std::size_t r = 0; r < races.size(); ++r) {
    if (a.done[r] != 0) continue;
    Race& race = *races[r];
    live.push_back(&race);
    commands.emplace_back(a.cars_per_race);
    for (std::size_t i = 0; i < a.cars_per_race; ++i) {
      const std::size_t row = r * a.cars_per_race + i;
      const double a0 = actions[2 * row], a1 = actions[2 * row + 1];
      const DriveInput u = action_command(rules.actions, race.params(i), a0, a1);
      // The messages are built only on failure: this runs for every car every step.
      if (!(std::isfinite(a0) && std::isfinite(a1))) {
        check(false, "race " + std::to_string(r) + ", " + car_and_time(race, i) +
                         ": actions must be finite");
      }
      if (!(std::isfinite(u.steer_cmd) && std::isfinite(u.accel_cmd))) {
        check(false, "race " + std::to_string(r) + ", " + car_and_time(race, i) +
                         ": actions scale to commands that are not finite");
      }
      commands.back()[i] = u;
    }
  }
  // Races whose episode ended start the next one; the others step together.
  for (std::size_t r = 0; r < races.size(); ++r) {
    if (a.done[r] == 0) continue;
    races[r]->reset(a.master_seeds[r]);
    a.env_steps[r] = 0;
  }
  const std::vector<std::span<const DriveInput>> spans(commands.begin(), commands.end());
  step_races(live, spans, rules.action_repeat, interrupt, parallel);
  // Each race's scans and rows, spread over the pool by race in one go: a
  // race writes only its own rows and slots, and its scans come from its own
  // streams, so the bits do not depend on the split. A race of several cars
  // with threads to spare has its cars' scans spread over them first.
  if (parallel.pool != nullptr && races.size() < parallel.threads && a.cars_per_race > 1) {
    scan_races(races, parallel);
  }
  const std::size_t parts = parallel.parts(races.size());
  const auto rows = [&](std::size_t part) {
    const sim::IndexRange range = sim::split_range(races.size(), parts, part);
    for (std::size_t r = range.begin; r < range.end; ++r) {
      const bool reset = a.done[r] != 0;
      if (!reset) a.env_steps[r] += 1;
      finish_rows(*races[r], r, reset, rules, a);
    }
  };
  if (parts == 1) {
    rows(0);
  } else {
    parallel.pool->run(parts, rows);
  }
}

}  // namespace korvo::world
