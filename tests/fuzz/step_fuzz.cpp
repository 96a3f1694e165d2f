// libFuzzer target over the model and simulation API. The input decodes into
// a parameter set, a state, up to eight commands with their step sizes and a
// simulation setup. Every tier is stepped with both integrators, with and
// without diagnostics, and a short two-agent simulation is run with its inputs
// logged, replayed, reset and run again. NaN and infinities flowing through
// the arithmetic are expected results; crashes, sanitizer reports and broken
// invariants are findings.
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "korvo/integrator.hpp"
#include "korvo/params.hpp"
#include "korvo/sim/manifest.hpp"
#include "korvo/sim/rng.hpp"
#include "korvo/sim/simulation.hpp"
#include "korvo/state.hpp"
#include "korvo/vehicle_model.hpp"

namespace {

using korvo::DriveInput;
using korvo::Integrator;
using korvo::StepDiagnostics;
using korvo::Tier;
using korvo::VehicleModel;
using korvo::VehicleParams;
using korvo::VehicleState;
using korvo::sim::AgentSpec;
using korvo::sim::Rng;
using korvo::sim::Simulation;
using korvo::sim::SimulationConfig;

// Steps per run, and so the cost of one input, are bounded by this.
constexpr std::size_t kMaxSteps = 8;

// Reports a broken invariant; libFuzzer keeps the input that got here.
void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

bool same_bits(const VehicleState& a, const VehicleState& b) {
  return std::memcmp(&a, &b, sizeof(VehicleState)) == 0;
}

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Values that sit on a boundary of some check or of the arithmetic.
constexpr std::array kSpecials = {
    0.0,
    -0.0,
    1.0,
    -1.0,
    kNaN,
    -kNaN,
    kInf,
    -kInf,
    std::numeric_limits<double>::max(),
    std::numeric_limits<double>::lowest(),
    std::numeric_limits<double>::min(),
    std::numeric_limits<double>::denorm_min(),
    1e-300,
    1e300,
    1.5707963267948966,
    3.141592653589793,
    1e-12,
    1e12,
    1.0000000000000002,
    0.9999999999999999,
};

// Factors applied to a field's usual value.
constexpr std::array kScales = {0.0,   -1.0, 1e-6, 1e-3, 0.5, 0.999,
                                1.001, 2.0,  10.0, 1e3,  1e6, 1e100};

// Reads the input front to back. Once it runs out every read is zero, which
// decodes to the usual value, so a short input is a plain, valid setup.
class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }

  std::uint64_t u64() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 8) v |= std::uint64_t{u8()} << shift;
    return v;
  }

  // Mostly the usual value; otherwise a scaled one, a special one or any bit
  // pattern at all.
  double real(double usual) {
    switch (u8() % 8) {
      case 3:
        return usual * kScales[u8() % kScales.size()];
      case 4:
        return kSpecials[u8() % kSpecials.size()];
      case 5:
      case 6:
        return std::bit_cast<double>(u64());
      default:
        return usual;
    }
  }

  // An enumeration's integer: the usual one, one of the three declared
  // values, or any int at all.
  int enumerator(int usual) {
    switch (u8() % 4) {
      case 1:
        return u8() % 3;
      case 2:
        return static_cast<int>(static_cast<std::uint32_t>(u64()));
      default:
        return usual;
    }
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

template <class E>
E decode_enum(Bytes& in, E usual) {
  return static_cast<E>(in.enumerator(static_cast<int>(usual)));
}

void decode_tyre(Bytes& in, korvo::TyreCoefficients& t) {
  for (double* f : {&t.mu_y0, &t.mu_x0, &t.k_mu, &t.relax_length, &t.shape_c, &t.curvature_e}) {
    *f = in.real(*f);
  }
}

VehicleParams decode_params(Bytes& in) {
  VehicleParams p;
  for (double* f : {&p.mass, &p.izz, &p.ixx, &p.iyy, &p.lf, &p.lr, &p.track_front, &p.track_rear,
                    &p.h_cog, &p.wheel_radius, &p.c_alpha_f, &p.c_alpha_r, &p.mu_clip}) {
    *f = in.real(*f);
  }
  decode_tyre(in, p.tyre_front);
  decode_tyre(in, p.tyre_rear);
  for (double* f : {&p.c_kappa, &p.accel_max, &p.decel_max, &p.v_max}) *f = in.real(*f);
  p.layout = decode_enum(in, p.layout);
  p.differential = decode_enum(in, p.differential);
  for (double* f :
       {&p.lsd_preload, &p.torque_stall, &p.omega_free, &p.torque_per_amp, &p.drive_efficiency,
        &p.current_max, &p.regen_current_max, &p.pack_nominal_v, &p.pack_v_full, &p.pack_v_empty,
        &p.pack_capacity_ah, &p.pack_internal_resistance, &p.steer_max, &p.steer_rate_max,
        &p.steer_bandwidth, &p.steer_damping, &p.drag_coeff, &p.roll_resist}) {
    *f = in.real(*f);
  }
  p.provenance = decode_enum(in, p.provenance);
  p.v_eps = in.real(p.v_eps);
  return p;
}

// The 28 doubles of a state, each near a car rolling forward at 3 m/s.
VehicleState decode_state(Bytes& in) {
  VehicleState s;
  s.vel_body.x = 3.0;
  std::array<double, 28> values{};
  std::memcpy(values.data(), &s, sizeof s);
  for (double& v : values) v = in.real(v);
  std::memcpy(&s, values.data(), sizeof s);
  return s;
}

struct Command {
  DriveInput input;
  double dt = 0.001;
};

std::vector<Command> decode_commands(Bytes& in) {
  std::vector<Command> out(in.u8() % (kMaxSteps + 1));
  for (Command& c : out) {
    c.input.steer_cmd = in.real(0.1);
    c.input.accel_cmd = in.real(2.0);
    c.dt = in.real(0.001);
  }
  return out;
}

// The factory agrees with validate: a model exactly when the parameters pass,
// otherwise the same reason, and create throws that reason unchanged.
void check_creation(const VehicleParams& p, const char* why, Tier tier, Integrator integrator) {
  const char* reason = "unset";
  const std::unique_ptr<VehicleModel> model =
      VehicleModel::try_create(tier, p, integrator, &reason);
  const bool buildable =
      tier == Tier::L0_Kinematic || tier == Tier::L1_Bicycle || tier == Tier::L2_DoubleTrack;
  if (!buildable) {
    check(model == nullptr && reason != nullptr, "an unbuildable tier is refused with a reason");
    return;
  }
  check((model != nullptr) == (why == nullptr), "try_create succeeds exactly when validate does");
  check(reason == why, "try_create reports validate's reason");
  if (why == nullptr) return;
  try {
    (void)VehicleModel::create(tier, p, integrator);
    check(false, "create throws for parameters validate rejects");
  } catch (const std::invalid_argument& e) {
    check(std::strcmp(e.what(), why) == 0, "create throws validate's reason unchanged");
  }
}

// One model steps a state with and without diagnostics: the trajectories
// agree bit for bit and the diagnostics name the tier.
void check_stepping(const VehicleModel& model, const VehicleState& start,
                    const std::vector<Command>& commands) {
  VehicleState with = start;
  VehicleState without = start;
  StepDiagnostics diagnostics;
  for (const Command& c : commands) {
    model.step(with, c.input, c.dt, &diagnostics);
    model.step(without, c.input, c.dt, nullptr);
    check(same_bits(with, without), "diagnostics do not change the trajectory");
    check(diagnostics.tier == static_cast<std::int32_t>(model.tier()),
          "diagnostics name the tier that stepped");
  }
}

template <class F>
void expect_invalid_argument(F&& f, const char* message) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    check(std::strcmp(e.what(), message) == 0, message);
    return;
  }
  check(false, message);
}

// A two-agent run with logging from step 0 replays from its log, and a reset
// run repeats it; the manifest serialises.
void check_simulation(Bytes& in, const VehicleParams& p, const char* why, const VehicleState& start,
                      const std::vector<Command>& commands) {
  SimulationConfig config;
  config.dt = commands.empty() ? in.real(0.001) : commands.front().dt;
  config.integrator = (in.u8() % 2 == 0) ? Integrator::kRK4 : Integrator::kSemiImplicitEuler;
  config.master_seed = in.u64();
  config.hash_stride = in.u8() % 4;
  if (!(config.dt > 0.0)) {
    expect_invalid_argument([&] { Simulation sim(config); }, "korvo_sim: dt must be positive [s]");
    return;
  }
  if (!std::isfinite(config.dt)) {
    expect_invalid_argument([&] { Simulation sim(config); }, "korvo_sim: dt must be finite [s]");
    return;
  }
  if (config.hash_stride == 0) {
    expect_invalid_argument([&] { Simulation sim(config); },
                            "korvo_sim: hash_stride must be at least 1");
    return;
  }
  Simulation sim(config);

  // The policy replays the decoded commands, with noise from the agent's
  // stream when asked, so the streams are drawn from as well.
  const double noise = (in.u8() % 2 == 0) ? 0.0 : in.real(0.05);
  auto next = std::make_shared<std::size_t>(0);
  const auto policy = [&commands, next, noise](const VehicleState&, double, Rng& rng) {
    DriveInput u = commands[*next % commands.size()].input;
    ++*next;
    if (noise != 0.0) u.accel_cmd = u.accel_cmd + noise * rng.normal();
    return u;
  };

  AgentSpec spec;
  spec.tier = static_cast<Tier>(in.u8() % 3);
  spec.params = p;
  spec.initial_state = start;
  if (!commands.empty()) spec.policy = policy;
  if (why != nullptr) {
    expect_invalid_argument([&] { sim.add_agent(spec); }, why);
    check(sim.agent_count() == 0, "a refused agent is not added");
    return;
  }
  sim.add_agent(spec);
  AgentSpec other;
  other.tier = static_cast<Tier>(in.u8() % 3);
  other.initial_state.vel_body.x = 2.0;
  sim.add_agent(other);

  sim.set_input_logging(true);
  sim.run(commands.size());
  const std::string recorded = sim.trajectory_hash();
  const VehicleState after = sim.state(0);
  check(sim.input_log().size() == 2 * commands.size(), "one logged input per agent and step");

  sim.replay(sim.input_log());
  check(sim.trajectory_hash() == recorded, "a replay reproduces the hashes");
  check(same_bits(sim.state(0), after), "a replay reproduces the state");

  sim.reset();
  *next = 0;
  sim.run(commands.size());
  check(sim.trajectory_hash() == recorded, "a reset run repeats the first");

  const double duration = in.real(0.005);
  const double n = std::round(duration / config.dt);
  const std::uint64_t before = sim.step_count();
  if (std::isnan(n)) {
    expect_invalid_argument([&] { sim.run_for(duration); }, "korvo_sim: duration must not be NaN");
  } else if (n < 0.0) {
    expect_invalid_argument([&] { sim.run_for(duration); },
                            "korvo_sim: duration must not be negative");
  } else if (n <= static_cast<double>(kMaxSteps)) {
    sim.run_for(duration);
    check(sim.step_count() == before + static_cast<std::uint64_t>(n),
          "run_for takes the rounded number of steps");
  }

  const korvo::sim::RunManifest manifest = sim.manifest();
  const std::string document = manifest.to_json();
  check(document.find(sim.trajectory_hash()) != std::string::npos,
        "the document carries the trajectory hash");
  check(manifest.configuration_digest().size() == 16, "the digest has 16 digits");
  try {
    (void)sim.agent_trajectory_hash(2);
    check(false, "an index past the agents is refused");
  } catch (const std::out_of_range&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in(data, size);
  const VehicleParams params = decode_params(in);
  const VehicleState start = decode_state(in);
  const std::vector<Command> commands = decode_commands(in);
  const auto odd_tier = static_cast<Tier>(in.enumerator(3));

  const char* why = korvo::validate(params);
  for (const Integrator integrator : {Integrator::kRK4, Integrator::kSemiImplicitEuler}) {
    for (const Tier tier : {Tier::L0_Kinematic, Tier::L1_Bicycle, Tier::L2_DoubleTrack, odd_tier}) {
      check_creation(params, why, tier, integrator);
    }
    if (why != nullptr) continue;
    for (const Tier tier : {Tier::L0_Kinematic, Tier::L1_Bicycle, Tier::L2_DoubleTrack}) {
      check_stepping(*VehicleModel::create(tier, params, integrator), start, commands);
    }
  }
  check_simulation(in, params, why, start, commands);
  return 0;
}
