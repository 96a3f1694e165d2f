#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "korvo/params.hpp"
#include "korvo/sim/thread_pool.hpp"
#include "korvo/state.hpp"
#include "korvo/world/race.hpp"

namespace korvo::world {

// Episodes over races, as a reinforcement-learning environment sees them: what
// a car observes, what it earns in an env step and when its episode ends. One
// definition for every environment, whether it runs one race with one car,
// one race with many, or many races at once.

// One car's observation is a row of observation_size(beams) doubles:
//   [0, beams)      scan ranges [m], beam 0 on the right
//   beams + 0, 1    body-frame velocity, forward and left [m/s]
//   beams + 2       yaw rate [rad/s], positive counter-clockwise
//   beams + 3       road-wheel steer angle [rad], positive left
//   beams + 4       s [m], arc length of the nearest centre-line point
//   beams + 5       d [m], lateral offset from the centre line, positive left
//   beams + 6       heading error [rad] in [-pi, pi]: yaw minus the centre
//                   line's heading at s
inline constexpr std::size_t kObservationExtra = 7;
inline std::size_t observation_size(std::size_t beams) {
  return beams + kObservationExtra;
}

// Car i's observation of the race as it is now; row.size() must be
// observation_size(race.beams()).
void observe_car(Race& race, std::size_t i, std::span<double> row);

// How an action maps onto a car's commands.
enum class ActionScale : int {
  // [steer_cmd [rad], accel_cmd [m/s^2]] as given.
  kPhysical = 0,
  // [-1, 1]^2: steer_cmd = a0 * steer_max; accel_cmd = a1 * accel_max for a1
  // >= 0 and a1 * decel_max below, so 0 is straight wheels and coasting.
  // Values beyond 1 scale beyond the bounds, which the car saturates.
  kNormalised = 1,
};

DriveInput action_command(ActionScale scale, const VehicleParams& p, double a0, double a1);

struct EpisodeRules {
  std::uint64_t action_repeat = 10;    // physics steps per env step
  std::uint64_t max_env_steps = 3000;  // env steps after which an episode is truncated
  double contact_penalty = 10.0;       // taken from the reward of a car that is out
  ActionScale actions = ActionScale::kPhysical;
};

// What a batch of episodes keeps between env steps and writes in each: one row
// per car (the races' cars in order, race by race), one entry per race where
// marked. Flags are bytes 0 or 1. Sized once; every step writes in place.
struct EpisodeArrays {
  EpisodeArrays(std::size_t races, std::size_t cars_per_race, std::size_t beams);

  std::size_t races;
  std::size_t cars_per_race;
  std::size_t beams;
  std::size_t rows() const { return races * cars_per_race; }
  std::size_t row_size() const { return observation_size(beams); }

  std::vector<double> observations;         // rows x row_size()
  std::vector<double> rewards;              // progress in the step [m], less the penalty
  std::vector<std::uint8_t> terminated;     // out or finished
  std::vector<std::uint8_t> truncated;      // max_env_steps reached, not terminated
  std::vector<double> progress;             // at the last env step boundary [m]
  std::vector<std::int64_t> laps;           // laps completed
  std::vector<std::int8_t> status;          // CarStatus codes
  std::vector<std::uint64_t> env_steps;     // per race: env steps of its episode
  std::vector<double> time;                 // per race: race time [s]
  std::vector<std::uint64_t> master_seeds;  // per race: seed of the next reset
  // Per race. In: reset this race (to master_seeds) instead of stepping it.
  // Out: its episode ended in this call (every car terminated or truncated).
  std::vector<std::uint8_t> done;
};

// One env step of every race: a race marked done is reset with its master
// seed and its rows get the first observation, reward 0 and no end; every
// other race takes its rows of `actions` (rows x 2, mapped by rules.actions),
// all of them step rules.action_repeat physics steps together (fewer for a
// race that ends; korvo::world::step_races), and their rows get the new
// observation, reward, termination and truncation. A car's reward is its
// progress along the centre line in the step, less contact_penalty in the
// step it goes out; it is terminated once out or finished and truncated when
// its episode reaches max_env_steps otherwise. Every action is checked (finite,
// and finite once scaled) and the races must be distinct before anything
// changes: std::invalid_argument leaves every race as it was. The physics is
// spread over `parallel` as step_races spreads it, then each race's scans and
// rows by race (each race writes only its own rows), so results are bit for
// bit those of one thread. `interrupt` is called on the calling thread
// between chunks of physics steps; what it throws leaves the reset races reset
// and the others at a physics step boundary, with the arrays not yet written.
void step_episodes(std::span<Race* const> races, std::span<const double> actions,
                   const EpisodeRules& rules, EpisodeArrays& arrays, sim::Parallel parallel = {},
                   const Interrupt& interrupt = {});

}  // namespace korvo::world
