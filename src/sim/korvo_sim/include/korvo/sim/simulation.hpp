#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvo/integrator.hpp"
#include "korvo/params.hpp"
#include "korvo/sim/hash.hpp"
#include "korvo/sim/manifest.hpp"
#include "korvo/sim/rng.hpp"
#include "korvo/sim/thread_pool.hpp"
#include "korvo/state.hpp"
#include "korvo/vehicle_model.hpp"

namespace korvo::sim {

struct SimulationConfig {
  double dt = 0.001;                         // fixed step [s], default 1 kHz; positive
  Integrator integrator = Integrator::kRK4;  // scheme of every agent's model
  std::uint64_t master_seed = 0;             // every agent's stream seed derives from it
  std::uint64_t hash_stride = 1;             // hashes absorb states every hash_stride steps
  std::string schema_version;                // copied into the run manifest only
};

// Called with the agent's start-of-step state, the time steps * dt [s] and the
// agent's own stream. For a run to replay it must be a pure function of those.
using Policy = std::function<DriveInput(const VehicleState&, double, Rng&)>;

struct AgentSpec {
  std::string name = "car";
  Tier tier = Tier::L1_Bicycle;
  VehicleParams params;
  VehicleState initial_state;
  Policy policy;  // empty: the agent coasts on zero commands
};

// N agents, one fixed step, in lockstep. Every policy sees the world as it was
// at the start of the step, so a result cannot depend on the order agents were
// added in. Time is a step count times dt, never an accumulated sum.
class Simulation {
 public:
  explicit Simulation(SimulationConfig config);
  Simulation(const Simulation&) = delete;
  Simulation& operator=(const Simulation&) = delete;
  // Member-wise; defined where Agent is complete.
  Simulation(Simulation&&) noexcept;
  Simulation& operator=(Simulation&&) noexcept;
  ~Simulation();

  // Returns the agent's index. No upper bound on the count. Agents join before
  // the first step only (or after a reset), so a logged run keeps its flat
  // layout and replays exactly.
  std::size_t add_agent(AgentSpec spec);
  // One step for every agent.
  void advance();
  void run(std::uint64_t steps);
  // Rounds duration [s] to whole steps: a partial step would be a second step size.
  void run_for(double duration);
  // The steps run_for(duration) takes: duration / dt rounded half away from
  // zero. Throws std::invalid_argument for a NaN duration or a count that is
  // negative or does not fit in 64 bits.
  std::uint64_t steps_for(double duration) const;
  // Back to the initial states, clock, hashes and random streams; the models
  // are not rebuilt, so a reset run is the same run.
  void reset();
  // Re-run from a recorded, flat, step-major input sequence, ignoring the policies.
  void replay(const std::vector<DriveInput>& log);

  std::size_t agent_count() const { return agents_.size(); }
  double time() const;
  std::uint64_t step_count() const { return steps_; }
  double dt() const { return config_.dt; }

  // References stay valid, and keep referring to agent i, for the life of the
  // simulation: agents never move once added.
  const VehicleState& state(std::size_t i) const;
  VehicleState& state(std::size_t i);
  const StepDiagnostics& diagnostics(std::size_t i) const;
  const VehicleModel& model(std::size_t i) const;
  // Refused while the policies run: a policy draws from the stream it is
  // given, and no policy draws from another agent's.
  Rng& rng(std::size_t i);
  // The agent's policy. Replacing it is refused while advance() is running
  // the policies.
  const Policy& policy(std::size_t i) const;
  void set_policy(std::size_t i, Policy policy);

  // The step count after the first step that left agent i's state with a
  // value that is not finite (0 when its initial state already had one), or
  // none while every value has stayed finite. Cleared by reset.
  std::optional<std::uint64_t> first_non_finite_step(std::size_t i) const;

  // True while advance() is running the policies.
  bool policies_running() const { return in_policies_; }

  // Spreads the models' stepping within each step (advance, run, run_for,
  // replay) over the pool, in fixed ranges of agents; the policies (on the
  // calling thread, in index order), the input log and the hashes stay on the
  // calling thread, before and after that part. The trajectories and hashes
  // are the same bit for bit for every setting. The pool must outlive the
  // setting; Parallel{} (the default) steps every model on the calling thread.
  void set_parallel(Parallel parallel) { parallel_ = parallel; }
  Parallel parallel() const { return parallel_; }

  // Called by run, run_for and replay at a step boundary after about every
  // kInterruptInterval agent-steps, so that a caller can stop a long run: an
  // exception it throws leaves the loop there, with every step taken so far
  // complete, counted, hashed and logged. Empty: never called.
  static constexpr std::uint64_t kInterruptInterval = 4096;
  void set_interrupt_check(std::function<void()> check) { interrupt_check_ = std::move(check); }

  std::string trajectory_hash() const;
  std::string agent_trajectory_hash(std::size_t i) const;
  RunManifest manifest() const;

  void set_input_logging(bool enabled) { logging_inputs_ = enabled; }
  bool input_logging() const { return logging_inputs_; }
  // Flat, step-major: entry (step * agent_count + agent).
  const std::vector<DriveInput>& input_log() const { return input_log_; }
  // Hands the log over and leaves it empty, its memory released; logging
  // carries on into the new, empty log if it is on.
  std::vector<DriveInput> take_input_log() { return std::exchange(input_log_, {}); }
  // One entry per agent: the inputs of the last advance() (zero before the
  // first, and not changed by replay).
  const std::vector<DriveInput>& last_inputs() const { return pending_inputs_; }

 private:
  struct Agent;

  void step_models(const DriveInput* inputs);
  void hash_states();
  void check_index(std::size_t i) const;
  void check_interrupt(std::uint64_t& budget) const;

  SimulationConfig config_;
  std::vector<std::unique_ptr<Agent>> agents_;
  std::vector<DriveInput> pending_inputs_;
  std::vector<DriveInput> input_log_;
  std::uint64_t steps_ = 0;
  bool logging_inputs_ = false;
  // True while advance() runs the policies; a policy may read the simulation
  // but not change its structure or clock.
  bool in_policies_ = false;
  std::function<void()> interrupt_check_;
  Parallel parallel_;
};

}  // namespace korvo::sim
