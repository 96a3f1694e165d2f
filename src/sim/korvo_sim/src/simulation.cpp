#include "korvo/sim/simulation.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace korvo::sim {

// Everything one car carries through a run. Held behind a unique_ptr so its
// address never changes: references handed out by state(i) and friends stay
// valid however many agents are added later.
struct Simulation::Agent {
  std::string name;
  std::unique_ptr<VehicleModel> model;  // never rebuilt, not even by reset
  VehicleState state;
  VehicleState initial_state;   // restored by reset
  StepDiagnostics diagnostics;  // of the last step; all zero before the first
  Policy policy;                // may be empty: the agent coasts
  Rng rng;
  std::uint64_t seed;  // derive_seed(master_seed, index)
  TrajectoryHash hash;
  // Step count after the first step that left a non-finite value in state;
  // kFinite while there was none.
  std::uint64_t first_non_finite;
};

namespace {

// Marks the policy phase of advance() for as long as it lasts, also when a
// policy throws.
class PolicyPhase {
 public:
  explicit PolicyPhase(bool& flag) : flag_(flag) { flag_ = true; }
  PolicyPhase(const PolicyPhase&) = delete;
  PolicyPhase& operator=(const PolicyPhase&) = delete;
  ~PolicyPhase() { flag_ = false; }

 private:
  bool& flag_;
};

// Refuses an operation that would change the agents, the clock or the log
// underneath a running policy.
void refuse_from_policy(bool in_policies, const char* operation) {
  if (in_policies) {
    throw std::logic_error(std::string("korvo_sim: ") + operation +
                           " cannot be called from a policy while the simulation is advancing");
  }
}

// Absorbs one axle's tyre coefficients in declaration order.
void update_tyre(TrajectoryHash& h, const TyreCoefficients& t) {
  h.update(t.mu_y0);
  h.update(t.mu_x0);
  h.update(t.k_mu);
  h.update(t.relax_length);
  h.update(t.shape_c);
  h.update(t.curvature_e);
}

// Sign-extended to 64 bits, so a negative value digests as two's complement.
std::uint64_t enum_bits(int value) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
}

// 16 hex digits over the 51 values of a parameter set: 408 bytes, no names
// or separators. Declaration order, except that v_eps comes before
// provenance. An exchange format: another implementation must agree digit for
// digit.
std::string params_digest(const VehicleParams& p) {
  TrajectoryHash h;
  for (double v : {p.mass, p.izz, p.ixx, p.iyy, p.lf, p.lr, p.track_front, p.track_rear, p.h_cog,
                   p.wheel_radius, p.c_alpha_f, p.c_alpha_r, p.mu_clip}) {
    h.update(v);
  }
  update_tyre(h, p.tyre_front);
  update_tyre(h, p.tyre_rear);
  for (double v : {p.c_kappa, p.accel_max, p.decel_max, p.v_max}) h.update(v);
  h.update_u64(enum_bits(static_cast<int>(p.layout)));
  h.update_u64(enum_bits(static_cast<int>(p.differential)));
  for (double v :
       {p.lsd_preload, p.torque_stall, p.omega_free, p.torque_per_amp, p.drive_efficiency,
        p.current_max, p.regen_current_max, p.pack_nominal_v, p.pack_v_full, p.pack_v_empty,
        p.pack_capacity_ah, p.pack_internal_resistance, p.steer_max, p.steer_rate_max,
        p.steer_bandwidth, p.steer_damping, p.drag_coeff, p.roll_resist, p.v_eps}) {
    h.update(v);
  }
  h.update_u64(enum_bits(static_cast<int>(p.provenance)));
  return h.hex();
}

constexpr std::uint64_t kFinite = std::numeric_limits<std::uint64_t>::max();

// Every one of the state's 28 doubles is finite: none has the all-ones
// exponent of an infinity or a NaN. Integer tests without an early exit, so
// that it compiles to a few vector operations per state.
bool all_finite(const VehicleState& s) {
  constexpr std::uint64_t kExponent = 0x7ff0000000000000;
  const auto words = std::bit_cast<std::array<std::uint64_t, 28>>(s);
  std::uint64_t non_finite = 0;
  for (const std::uint64_t w : words) {
    non_finite |= static_cast<std::uint64_t>((w & kExponent) == kExponent);
  }
  return non_finite == 0;
}

// 2^64: the first double an unsigned 64-bit step count cannot hold (the
// largest double below it, 2^64 - 2048, still fits).
constexpr double kStepCountLimit = 18446744073709551616.0;

}  // namespace

Simulation::Simulation(SimulationConfig config) : config_(std::move(config)) {
  // Written as a negated comparison so that a NaN step is refused too.
  if (!(config_.dt > 0.0)) throw std::invalid_argument("korvo_sim: dt must be positive [s]");
  if (!std::isfinite(config_.dt)) throw std::invalid_argument("korvo_sim: dt must be finite [s]");
  if (config_.hash_stride == 0) {
    throw std::invalid_argument("korvo_sim: hash_stride must be at least 1");
  }
  // Checked here rather than left to the models, which would step an unknown
  // scheme as RK4 while the manifest called it "unknown".
  if (config_.integrator != Integrator::kRK4 &&
      config_.integrator != Integrator::kSemiImplicitEuler) {
    throw std::invalid_argument("korvo_sim: integrator is not a known scheme");
  }
}

Simulation::Simulation(Simulation&&) noexcept = default;
Simulation& Simulation::operator=(Simulation&&) noexcept = default;
Simulation::~Simulation() = default;

std::size_t Simulation::add_agent(AgentSpec spec) {
  refuse_from_policy(in_policies_, "add_agent");
  // An agent joining mid-run would change the layout of the input log, which
  // then no longer replays.
  if (steps_ != 0) {
    throw std::logic_error(
        "korvo_sim: add_agent after the first step; agents join before the run starts (or "
        "after reset)");
  }
  const std::size_t index = agents_.size();
  // Throws the factory's reason before anything here has changed.
  std::unique_ptr<VehicleModel> model =
      VehicleModel::create(spec.tier, spec.params, config_.integrator);
  const std::uint64_t seed = derive_seed(config_.master_seed, index);
  auto agent = std::make_unique<Agent>(Agent{
      .name = std::move(spec.name),
      .model = std::move(model),
      .state = spec.initial_state,
      .initial_state = spec.initial_state,
      .diagnostics = StepDiagnostics{},
      .policy = std::move(spec.policy),
      .rng = Rng(seed),
      .seed = seed,
      .hash = TrajectoryHash{},
      .first_non_finite = all_finite(spec.initial_state) ? kFinite : 0,
  });
  // Room for the new pending input first, so that nothing can fail once the
  // agent is in and the simulation is never left half-extended. Grown
  // geometrically, as push_back would, so adding n agents costs O(n).
  if (pending_inputs_.capacity() < index + 1) {
    pending_inputs_.reserve(std::max<std::size_t>(2 * pending_inputs_.capacity(), index + 1));
  }
  agents_.push_back(std::move(agent));
  pending_inputs_.resize(agents_.size());
  return index;
}

void Simulation::advance() {
  refuse_from_policy(in_policies_, "advance");
  // Every policy gets the same start-of-step time.
  const double t = time();
  // All policies first, so each one sees start-of-step states only. A throwing
  // policy leaves the clock, the log and every state untouched.
  {
    const PolicyPhase phase(in_policies_);
    for (std::size_t i = 0; i < agents_.size(); ++i) {
      Agent& a = *agents_[i];
      DriveInput u;
      if (a.policy) u = a.policy(a.state, t, a.rng);
      pending_inputs_[i] = u;
    }
  }
  if (logging_inputs_) {
    input_log_.insert(input_log_.end(), pending_inputs_.begin(), pending_inputs_.end());
  }
  step_models(pending_inputs_.data());
  ++steps_;
  hash_states();
}

// Every agent's model steps its agent under inputs[i], writing only that
// agent's state, diagnostics and first non-finite step, so that ranges of
// agents can step at once. Diagnostics are always requested, so they describe
// each agent's last step.
void Simulation::step_models(const DriveInput* inputs) {
  const std::size_t n = agents_.size();
  const std::size_t parts = parallel_.parts(n);
  auto step_range = [&](std::size_t part) {
    const IndexRange r = split_range(n, parts, part);
    for (std::size_t i = r.begin; i < r.end; ++i) {
      Agent& a = *agents_[i];
      a.model->step(a.state, inputs[i], config_.dt, &a.diagnostics);
      if (a.first_non_finite == kFinite && !all_finite(a.state)) a.first_non_finite = steps_ + 1;
    }
  };
  if (parts == 1) {
    step_range(0);
  } else {
    parallel_.pool->run(parts, step_range);
  }
}

void Simulation::run(std::uint64_t steps) {
  refuse_from_policy(in_policies_, "run");
  std::uint64_t budget = kInterruptInterval;
  for (std::uint64_t k = 0; k < steps; ++k) {
    advance();
    check_interrupt(budget);
  }
}

// Counts down the agent-steps (at least one per step, so that a fleet
// without agents can be stopped too) and calls the interrupt check when the
// interval is used up.
void Simulation::check_interrupt(std::uint64_t& budget) const {
  if (!interrupt_check_) return;
  const std::uint64_t used = agents_.empty() ? 1 : agents_.size();
  if (used < budget) {
    budget -= used;
    return;
  }
  budget = kInterruptInterval;
  interrupt_check_();
}

void Simulation::run_for(double duration) {
  refuse_from_policy(in_policies_, "run_for");
  run(steps_for(duration));
}

std::uint64_t Simulation::steps_for(double duration) const {
  // Whole steps only, half-way cases away from zero: a partial step would be a
  // second step size. The checks are on the rounded count, so a duration above
  // minus half a step runs nothing without error.
  const double n = std::round(duration / config_.dt);
  if (std::isnan(n)) throw std::invalid_argument("korvo_sim: duration must not be NaN");
  if (n < 0.0) throw std::invalid_argument("korvo_sim: duration must not be negative");
  if (n >= kStepCountLimit) {
    throw std::invalid_argument(
        "korvo_sim: duration is too long; its step count does not fit in 64 bits");
  }
  return static_cast<std::uint64_t>(n);
}

void Simulation::reset() {
  refuse_from_policy(in_policies_, "reset");
  for (const auto& a : agents_) {
    a->state = a->initial_state;
    a->diagnostics = StepDiagnostics{};
    a->rng = Rng(a->seed);
    a->hash = TrajectoryHash{};
    a->first_non_finite = all_finite(a->initial_state) ? kFinite : 0;
  }
  steps_ = 0;
  // Released, not only emptied: a long logged run must not keep its memory.
  std::vector<DriveInput>().swap(input_log_);
}

void Simulation::replay(const std::vector<DriveInput>& log) {
  refuse_from_policy(in_policies_, "replay");
  const std::size_t n_agents = agents_.size();
  if (n_agents == 0) return;
  if (log.size() % n_agents != 0) {
    throw std::invalid_argument(
        "korvo_sim: input log length is not a multiple of the agent count; it was recorded "
        "from a different scenario");
  }
  // Copied before reset empties input_log_, which may be the very log given.
  const std::vector<DriveInput> inputs(log);
  reset();
  const std::size_t n_steps = inputs.size() / n_agents;
  std::uint64_t budget = kInterruptInterval;
  // No policies, no draws from the streams, nothing logged.
  for (std::size_t step = 0; step < n_steps; ++step) {
    step_models(inputs.data() + (step * n_agents));
    ++steps_;
    hash_states();
    check_interrupt(budget);
  }
}

// A product of the step count and dt, never a running sum [s].
double Simulation::time() const {
  return static_cast<double>(steps_) * config_.dt;
}

const VehicleState& Simulation::state(std::size_t i) const {
  check_index(i);
  return agents_[i]->state;
}

VehicleState& Simulation::state(std::size_t i) {
  check_index(i);
  return agents_[i]->state;
}

const StepDiagnostics& Simulation::diagnostics(std::size_t i) const {
  check_index(i);
  return agents_[i]->diagnostics;
}

const VehicleModel& Simulation::model(std::size_t i) const {
  check_index(i);
  return *agents_[i]->model;
}

Rng& Simulation::rng(std::size_t i) {
  // A Python policy's draws go to a copy of its stream that is written back
  // after the call, which would overwrite draws made here in the meantime.
  refuse_from_policy(in_policies_, "rng");
  check_index(i);
  return agents_[i]->rng;
}

std::optional<std::uint64_t> Simulation::first_non_finite_step(std::size_t i) const {
  check_index(i);
  const std::uint64_t step = agents_[i]->first_non_finite;
  if (step == kFinite) return std::nullopt;
  return step;
}

const Policy& Simulation::policy(std::size_t i) const {
  check_index(i);
  return agents_[i]->policy;
}

void Simulation::set_policy(std::size_t i, Policy policy) {
  // Replacing a policy while the policies run could destroy the one running.
  refuse_from_policy(in_policies_, "set_policy");
  check_index(i);
  agents_[i]->policy = std::move(policy);
}

// What was simulated, with what, and what came out so far. The duration is
// left to the document, which derives it from steps and dt.
RunManifest Simulation::manifest() const {
  RunManifest m;
  m.capture_build_info();
  m.schema_version = config_.schema_version;
  m.steps = steps_;
  m.dt = config_.dt;
  m.integrator = to_string(config_.integrator);
  m.master_seed = config_.master_seed;
  m.agents.reserve(agents_.size());
  m.agent_trajectory_hashes.reserve(agents_.size());
  for (const auto& a : agents_) {
    m.agents.push_back(AgentManifest{a->name, to_string(a->model->tier()),
                                     params_digest(a->model->params()), a->seed});
    m.agent_trajectory_hashes.push_back(a->hash.hex());
  }
  m.trajectory_hash = trajectory_hash();
  return m;
}

// FNV-1a over the agents' hash values, eight bytes each, in index order.
std::string Simulation::trajectory_hash() const {
  TrajectoryHash overall;
  for (const auto& a : agents_) overall.update_u64(a->hash.value());
  return overall.hex();
}

std::string Simulation::agent_trajectory_hash(std::size_t i) const {
  check_index(i);
  return agents_[i]->hash.hex();
}

// With stride k the hashes absorb the states after steps k, 2k, 3k, ...; the
// initial state is never absorbed.
void Simulation::hash_states() {
  if (steps_ % config_.hash_stride != 0) return;
  // A few agents at a time, their hash chains interleaved.
  constexpr std::size_t kGroup = TrajectoryHash::kLanes;
  TrajectoryHash* hashes[kGroup];
  const VehicleState* states[kGroup];
  for (std::size_t first = 0; first < agents_.size(); first += kGroup) {
    const std::size_t n = std::min(kGroup, agents_.size() - first);
    for (std::size_t j = 0; j < n; ++j) {
      hashes[j] = &agents_[first + j]->hash;
      states[j] = &agents_[first + j]->state;
    }
    TrajectoryHash::update_each(hashes, states, n);
  }
}

void Simulation::check_index(std::size_t i) const {
  if (i >= agents_.size()) throw std::out_of_range("korvo_sim: agent index out of range");
}

}  // namespace korvo::sim
