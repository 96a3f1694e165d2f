#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <numbers>
#include <span>
#include <string>
#include <vector>

#include "korvo/integrator.hpp"
#include "korvo/params.hpp"
#include "korvo/sim/manifest.hpp"
#include "korvo/sim/simulation.hpp"
#include "korvo/sim/thread_pool.hpp"
#include "korvo/state.hpp"
#include "korvo/vehicle_model.hpp"
#include "korvo/world/track.hpp"

namespace korvo::world {

struct RaceConfig {
  double dt = 0.001;                         // fixed step [s]
  Integrator integrator = Integrator::kRK4;  // scheme of every car's model
  std::uint64_t master_seed = 0;             // car streams and the grid derive from it
  std::uint64_t hash_stride = 1;  // trajectory hashes absorb states every hash_stride steps
  std::uint32_t laps = 0;         // laps to finish; 0: no lap target
  double time_limit = 0.0;        // race ends at this time [s]; 0: no limit
  double car_length = 0.40;       // footprint along the body x axis, centred on the CoG [m]
  double car_width = 0.20;        // footprint across [m]
  std::size_t scan_beams = 1080;  // range sensor beams; 0: no sensor
  double scan_fov = 1.5 * std::numbers::pi;  // sensor field of view [rad]
  double scan_range = 10.0;                  // sensor maximum range [m]
  double scan_noise = 0.0;                   // standard deviation of the range noise [m]
  // Distance between grid slots along the track [m]: five footprint lengths,
  // so a car that steers from its slot for the centre line ends up well behind
  // the car before it rather than in it.
  double grid_spacing = 2.0;
  double grid_offset = 0.25;  // lateral offset of the slots, even left, odd right [m]
  double start_jitter = 0.0;  // uniform start offsets along and across, +- [m]
  bool log_inputs = true;     // keep the input log (what an appeal replays)
};

enum class CarStatus : int { kRacing = 0, kFinished = 1, kOut = 2 };
enum class ContactKind : int { kNone = 0, kEdge = 1, kCar = 2 };

// What the race records of a car. Times are race times [s]; steps are the step
// counts at whose end the event was detected.
struct CarRecord {
  std::string name;
  Tier tier = Tier::L1_Bicycle;
  CarStatus status = CarStatus::kRacing;
  double s = 0.0;                 // arc length of the nearest centre-line point [m]
  double d = 0.0;                 // lateral offset, positive left [m]
  double progress = 0.0;          // distance covered along the centre line, 0 at the start line [m]
  std::uint32_t laps = 0;         // laps completed
  double start_time = -1.0;       // first crossing of the start line; -1 before [s]
  std::vector<double> lap_times;  // [s]
  std::vector<std::uint64_t> lap_steps;  // step of each lap's completion
  double finish_time = -1.0;             // time of the last lap's completion; -1 before [s]
  ContactKind contact = ContactKind::kNone;
  std::int64_t contact_other = -1;  // the other car's index in a car contact
  std::uint64_t contact_step = 0;
  double contact_time = 0.0;  // end of the step in which the contact was detected [s]
  bool retired = false;       // taken out of the race from outside (see Race::retire)
  std::string retire_reason;
  std::uint64_t retire_step = 0;  // step count at the boundary where it was retired
  double retire_time = 0.0;       // race time of that boundary [s]
};

// What a race makes of a racing car's command u at its start-of-step state s,
// with step dt [s]: a negative accel_cmd brakes towards rest and holds the
// car there, never drives it backwards. L2 brakes that way physically (brake
// torque opposes the wheels' rotation). L0 and L1 integrate accel_cmd as a
// signed acceleration, so near rest the race steps in. With v the speed the
// model integrates (L0: the signed path speed; L1: vel_body.x) [m/s] and b the
// brake, min(-accel_cmd, decel_max) [m/s^2]:
//   v > b dt           the command as given (a trajectory that never brakes
//                      near rest is the models' own, bit for bit);
//   -b dt <= v <= b dt the car stops within the step: `stop` asks the race to
//                      zero its velocities and the model gets accel_cmd 0;
//   v < -b dt          rolling backwards: accel_cmd +b, braking towards rest.
// Stopping by zeroing rather than by a command of -v / dt keeps L1's speed
// from overshooting below zero under drag and rolling resistance, where its
// slip angles would flip.
struct Braking {
  DriveInput command;  // what the model steps with
  bool stop = false;   // the car comes to rest in this step
};
Braking brake_near_rest(Tier tier, const VehicleParams& p, const VehicleState& s, DriveInput u,
                        double dt);

// A race: cars on a track, driven by actions set from outside before each
// step. After every step the race projects each car onto the centre line,
// counts laps and detects contacts; a contact puts the car out, which stops it
// dead where it is and leaves it on the track as an obstacle. A car that
// completes the lap target, or is retired, leaves the track: it is neither
// sensed nor hit.
// Cars that are not racing receive zero commands. At every tier a negative
// accel_cmd brakes towards rest and holds the car there, never reverses it.
class Race {
 public:
  Race(Track track, RaceConfig config);
  Race(const Race&) = delete;
  Race& operator=(const Race&) = delete;

  // Before the first step only. Returns the car's index; throws
  // std::invalid_argument from the model factory for bad parameters, and when
  // the car's grid slot does not fit: its footprint (grown by the start jitter
  // on every side) must lie on the track and clear of every earlier slot.
  std::size_t add_car(std::string name, Tier tier, const VehicleParams& params);

  // Takes racing car i out of the race at this step boundary (its driver
  // failed): it stops dead where it is and leaves the track as a finished car
  // does, neither sensed nor hit by the others, and receives zero commands
  // from then on. The reason is kept in its record. Throws std::invalid_argument when the race is
  // over or the car is not racing. A replay reproduces the race only when it retires the same cars
  // at the same step counts.
  void retire(std::size_t i, std::string reason);

  // One action per car, held until replaced; non-finite commands are refused.
  void set_actions(std::span<const DriveInput> actions);
  // Throws what set_actions would throw for these actions, changing nothing.
  void check_actions(std::span<const DriveInput> actions) const;
  const std::vector<DriveInput>& actions() const { return actions_; }
  // Up to n steps; stops early when the race is over. Returns the steps taken.
  // `interrupt` is called every few thousand agent-steps, between two steps.
  std::uint64_t step(std::uint64_t n, const Interrupt& interrupt = {});
  // Back to the grid at step 0 (same seed: the same race again).
  void reset();
  // The same, with a new master seed: new car streams and a new grid jitter.
  void reset(std::uint64_t master_seed);
  // Re-run from a flat, step-major log of the inputs every car received.
  void replay(std::span<const DriveInput> log, const Interrupt& interrupt = {});
  // Steps on from here once per row of a flat, step-major block of inputs
  // (one action per car, as set_actions would hold it), stopping early when
  // the race is over. Returns the steps taken. Refuses a block whose length is
  // not a multiple of the car count or that holds a non-finite command
  // before taking any step.
  std::uint64_t step_inputs(std::span<const DriveInput> inputs, const Interrupt& interrupt = {});

  bool over() const;
  std::size_t car_count() const { return cars_.size(); }
  std::uint64_t step_count() const { return sim_.step_count(); }
  double time() const { return sim_.time(); }
  const Track& track() const { return track_; }
  const RaceConfig& config() const { return config_; }
  const CarRecord& car(std::size_t i) const;
  const VehicleParams& params(std::size_t i) const { return params_[car_index(i)]; }
  const VehicleState& state(std::size_t i) const { return sim_.state(car_index(i)); }
  const StepDiagnostics& diagnostics(std::size_t i) const { return sim_.diagnostics(car_index(i)); }

  // The car's range scan of the current world (beams() values), computed once
  // per step count; noise comes from the car's own stream.
  std::span<const double> scan(std::size_t i);
  // Brings every car's scan up to date for the current step count, the cars
  // spread over the pool set by set_parallel. Each car's scan is what scan(i)
  // would compute, bit for bit, in any order.
  void update_scans();

  // Spreads the cars' model stepping within each step, and update_scans, over
  // the pool in fixed ranges of cars; laps, contacts, the input log and the
  // hashes stay on the calling thread, in car order, after that part. Results
  // are the same bit for bit for every setting. The pool must outlive the
  // setting; Parallel{} (the default) does everything on the calling thread.
  void set_parallel(sim::Parallel parallel);
  sim::Parallel parallel() const { return parallel_; }
  std::size_t beams() const { return config_.scan_beams; }
  // The footprint's corners: front-left, front-right, rear-right, rear-left.
  std::array<Vec2, 4> footprint(std::size_t i) const;

  std::string trajectory_hash() const { return sim_.trajectory_hash(); }
  std::string agent_trajectory_hash(std::size_t i) const { return sim_.agent_trajectory_hash(i); }
  // The run manifest. A non-empty note is appended to its schema_version
  // after a space, so that the configuration digest covers it too (a race
  // directory binds a digest of its files into the manifest this way).
  sim::RunManifest manifest(const std::string& note = {}) const;
  // The commands every car was given (zero once it is not racing), flat and
  // step-major, before any braking near rest.
  const std::vector<DriveInput>& input_log() const { return log_; }
  // Digest (16 hex digits) of the input log: every entry's steer_cmd, then accel_cmd.
  std::string input_log_digest() const;
  // Digest of the track and the race set-up; part of the manifest's schema text.
  const std::string& setup_digest() const { return setup_digest_; }

 private:
  sim::AgentSpec agent_spec(std::size_t i, const std::string& name, Tier tier,
                            const VehicleParams& params);
  void advance_one();
  void compute_scan(std::size_t i, std::vector<Obstacle>& obstacles);
  void check_slot(std::size_t i, const std::string& name) const;
  void place_cars();
  void after_step();
  std::size_t car_index(std::size_t i) const;

  Track track_;
  RaceConfig config_;
  std::string setup_digest_;
  sim::Simulation sim_;
  ScanPattern pattern_;
  std::uint64_t limit_steps_ = 0;  // 0: no time limit
  std::vector<CarRecord> cars_;
  std::vector<VehicleParams> params_;
  std::vector<DriveInput> actions_;
  std::vector<DriveInput> commands_;  // what the models step with, from advance_one()
  std::vector<DriveInput> log_;       // input log, when config_.log_inputs
  std::vector<std::vector<double>> scans_;
  std::vector<std::uint64_t> scan_step_;               // step count each scan belongs to
  std::vector<Obstacle> obstacles_;                    // scratch for scans
  std::vector<std::vector<Obstacle>> part_obstacles_;  // scratch for each part of update_scans
  sim::Parallel parallel_;
  std::vector<std::array<Vec2, 4>> corners_;  // scratch for contacts
  std::vector<ContactKind> hit_;
  std::vector<std::int64_t> hit_other_;
};

// How errors name car i at the race's current time: "car 'b' at 12.345 s".
std::string car_and_time(const Race& race, std::size_t i);

// Sets each race's actions and steps every race up to n steps (fewer for a
// race that ends), in one call. All actions are checked before any race's
// change: invalid actions for one race leave every race as it was. A race may
// appear once only.
//
// With a pool, the races are split over `parallel.threads` parts in fixed
// ranges, each part stepping its own races; when there are fewer races than
// threads, and races with more than one car, each race in turn spreads its
// cars instead. The races advance together in chunks of about 4096
// car-steps; the interrupt is called on the calling thread between two
// chunks, where every race is at a step boundary. Results are the same bit for
// bit for every number of threads.
void step_races(std::span<Race* const> races, std::span<const std::span<const DriveInput>> actions,
                std::uint64_t n, const Interrupt& interrupt = {}, sim::Parallel parallel = {});

// Brings every car's range scan of every race up to date (Race::update_scans),
// the work spread as step_races spreads it.
void scan_races(std::span<Race* const> races, sim::Parallel parallel = {});

}  // namespace korvo::world
