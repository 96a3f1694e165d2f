#include "korvo/world/race.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>

#include "korvo/sim/hash.hpp"
#include "korvo/sim/rng.hpp"

namespace korvo::world {
namespace {

constexpr std::uint64_t kInterruptEvery = 4096;  // agent-steps between interrupt checks
// The grid's stream: the one before agent 0's in the master seed's sequence.
constexpr std::uint64_t kGridStream = ~std::uint64_t{0};

void check(bool ok, const char* message) {
  if (!ok) throw std::invalid_argument(message);
}

RaceConfig checked(RaceConfig c) {
  check(std::isfinite(c.time_limit) && c.time_limit >= 0.0,
        "korvo_world: time_limit must be finite and not negative [s]");
  check(std::isfinite(c.car_length) && c.car_length > 0.0,
        "korvo_world: car_length must be positive and finite [m]");
  check(std::isfinite(c.car_width) && c.car_width > 0.0,
        "korvo_world: car_width must be positive and finite [m]");
  check(std::isfinite(c.scan_noise) && c.scan_noise >= 0.0,
        "korvo_world: scan_noise must be finite and not negative [m]");
  check(std::isfinite(c.grid_spacing) && c.grid_spacing > 0.0,
        "korvo_world: grid_spacing must be positive and finite [m]");
  check(std::isfinite(c.grid_offset), "korvo_world: grid_offset must be finite [m]");
  check(std::isfinite(c.start_jitter) && c.start_jitter >= 0.0 &&
            c.start_jitter < c.grid_spacing / 2.0,
        "korvo_world: start_jitter must be finite, not negative and below grid_spacing / 2 [m]");
  return c;
}

sim::SimulationConfig sim_config(const RaceConfig& c, const std::string& setup) {
  sim::SimulationConfig s;
  s.dt = c.dt;
  s.integrator = c.integrator;
  s.master_seed = c.master_seed;
  s.hash_stride = c.hash_stride;
  s.schema_version = "korvo-race/1 setup " + setup;
  return s;
}

std::string make_setup_digest(const Track& t, const RaceConfig& c) {
  sim::TrajectoryHash h;
  h.update(t.digest());
  h.update_u64(c.laps);
  h.update(c.time_limit);
  h.update(c.car_length);
  h.update(c.car_width);
  h.update_u64(c.scan_beams);
  h.update(c.scan_fov);
  h.update(c.scan_range);
  h.update(c.scan_noise);
  h.update(c.grid_spacing);
  h.update(c.grid_offset);
  h.update(c.start_jitter);
  return h.hex();
}

// Whether others can hit and sense the car: a car racing, or out by a
// contact and standing where it stopped. Finished and retired cars have left
// the track.
bool on_track(const CarRecord& c) {
  return c.status == CarStatus::kRacing || (c.status == CarStatus::kOut && !c.retired);
}

// Corners of a car's footprint, a length by width rectangle centred on (x, y)
// along yaw: front-left, front-right, rear-right, rear-left [m].
std::array<Vec2, 4> rectangle(double x, double y, double yaw, double length, double width) {
  const double c = std::cos(yaw), s = std::sin(yaw);
  const double hl = length / 2.0, hw = width / 2.0;
  const Vec2 f{c * hl, s * hl}, l{-s * hw, c * hw};
  const Vec2 p{x, y};
  return {Vec2{p.x + f.x + l.x, p.y + f.y + l.y}, Vec2{p.x + f.x - l.x, p.y + f.y - l.y},
          Vec2{p.x - f.x - l.x, p.y - f.y - l.y}, Vec2{p.x - f.x + l.x, p.y - f.y + l.y}};
}

// A car out of the race stops dead: no motion is left in the state, so zero
// commands hold it where it is.
void stop_dead(VehicleState& st) {
  st.vel_body = Vec3{};
  st.rates = Vec3{};
  st.omega_w = {};
  st.steer_rate = 0.0;
  st.alpha_lag = {};
}

// Three significant digits, whatever the process locale.
std::string format_metres(double v) {
  char buf[32];
  const auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 3).ptr;
  return std::string(buf, end);
}

// Separating-axis test of two convex quadrilaterals (touching counts).
bool quads_overlap(const std::array<Vec2, 4>& a, const std::array<Vec2, 4>& b) {
  for (const auto* q : {&a, &b}) {
    for (int e = 0; e < 4; ++e) {
      const Vec2 p0 = (*q)[e], p1 = (*q)[(e + 1) % 4];
      const Vec2 axis{-(p1.y - p0.y), p1.x - p0.x};
      double amin = std::numeric_limits<double>::infinity(), amax = -amin;
      double bmin = amin, bmax = -amin;
      for (int k = 0; k < 4; ++k) {
        const double pa = (a[k].x * axis.x) + (a[k].y * axis.y);
        const double pb = (b[k].x * axis.x) + (b[k].y * axis.y);
        amin = std::fmin(amin, pa);
        amax = std::fmax(amax, pa);
        bmin = std::fmin(bmin, pb);
        bmax = std::fmax(bmax, pb);
      }
      if (amax < bmin || bmax < amin) return false;
    }
  }
  return true;
}

}  // namespace

Braking brake_near_rest(Tier tier, const VehicleParams& p, const VehicleState& s, DriveInput u,
                        double dt) {
  if (!(u.accel_cmd < 0.0)) return {u, false};
  double v = 0.0;  // the speed the model integrates [m/s], positive forward
  if (tier == Tier::L0_Kinematic) {
    v = std::copysign(std::hypot(s.vel_body.x, s.vel_body.y), s.vel_body.x);
  } else if (tier == Tier::L1_Bicycle) {
    v = s.vel_body.x;
  } else {
    return {u, false};
  }
  const double brake = std::fmin(-u.accel_cmd, p.decel_max);  // [m/s^2], positive
  const double reach = brake * dt;  // speed the brake takes off in one step [m/s]
  if (v > reach) return {u, false};
  if (v < -reach) {
    u.accel_cmd = brake;
    return {u, false};
  }
  u.accel_cmd = 0.0;
  return {u, true};
}

Race::Race(Track track, RaceConfig config)
    : track_(std::move(track)),
      config_(checked(config)),
      setup_digest_(make_setup_digest(track_, config_)),
      sim_(sim_config(config_, setup_digest_)),
      pattern_(std::max<std::size_t>(config_.scan_beams, 1), config_.scan_fov, config_.scan_range) {
  // The race logs the commands it was given; the simulation would log the
  // commands after braking near rest, which replay derives again.
  sim_.set_input_logging(false);
  if (config_.time_limit > 0.0) {
    const double n = std::round(config_.time_limit / config_.dt);
    check(n < 1.8e19, "korvo_world: time_limit is too many steps");
    limit_steps_ = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(n));
  }
}

std::size_t Race::car_index(std::size_t i) const {
  if (i >= cars_.size()) throw std::out_of_range("korvo_world: car index out of range");
  return i;
}

const CarRecord& Race::car(std::size_t i) const {
  return cars_[car_index(i)];
}

std::size_t Race::add_car(std::string name, Tier tier, const VehicleParams& params) {
  if (sim_.step_count() != 0) {
    throw std::invalid_argument("korvo_world: cars join before the first step");
  }
  const std::size_t i = cars_.size();
  check_slot(i, name);
  sim_.add_agent(agent_spec(i, name, tier, params));
  params_.push_back(params);
  CarRecord rec;
  rec.name = std::move(name);
  rec.tier = tier;
  cars_.push_back(std::move(rec));
  actions_.emplace_back();
  commands_.emplace_back();
  scans_.emplace_back(config_.scan_beams, config_.scan_range);
  scan_step_.push_back(std::numeric_limits<std::uint64_t>::max());
  corners_.emplace_back();
  hit_.push_back(ContactKind::kNone);
  hit_other_.push_back(-1);
  place_cars();
  return i;
}

// Slot i without jitter, its footprint grown by the jitter on every side so
// that whatever the seed draws stays inside it: on the track, clear of slots
// 0 to i - 1, and not wrapped round the track (its rear, measured back from
// the start line, less than a lap behind it, and behind slot 0's nose where
// that is across the line).
void Race::check_slot(std::size_t i, const std::string& name) const {
  const double j2 = 2.0 * config_.start_jitter;
  const double half = (config_.car_length / 2.0) + config_.start_jitter;
  const double rear = ((static_cast<double>(i) + 0.5) * config_.grid_spacing) + half;
  const double nose0 = (0.5 * config_.grid_spacing) - half;
  const auto slot = [&](std::size_t k) {
    const double s = -((static_cast<double>(k) + 0.5) * config_.grid_spacing);
    const double d = (k % 2 == 0) ? config_.grid_offset : -config_.grid_offset;
    const Vec2 p = track_.point_at(s, d);
    return rectangle(p.x, p.y, track_.heading_at(s), config_.car_length + j2,
                     config_.car_width + j2);
  };
  const auto q = slot(i);
  bool fits = rear < track_.length() + std::fmin(0.0, nose0);
  for (int k = 0; k < 4 && fits; ++k) {
    fits = track_.contains(q[k].x, q[k].y) && !track_.crosses_edge(q[k], q[(k + 1) % 4]);
  }
  for (std::size_t k = 0; k < i && fits; ++k) fits = !quads_overlap(q, slot(k));
  if (!fits) {
    throw std::invalid_argument(
        "korvo_world: the start grid holds " + std::to_string(i) + " car" + (i == 1 ? "" : "s") +
        " on this track (grid_spacing " + format_metres(config_.grid_spacing) + " m, grid_offset " +
        format_metres(config_.grid_offset) + " m, footprint " + format_metres(config_.car_length) +
        " x " + format_metres(config_.car_width) + " m, start_jitter " +
        format_metres(config_.start_jitter) + " m); car '" + name + "' does not fit");
  }
}

// Grid slot i lies (i + 0.5) grid spacings behind the start line, staggered
// left and right, facing along the centre line, at rest.
void Race::place_cars() {
  sim::Rng grid(sim::derive_seed(config_.master_seed, kGridStream));
  const double j = config_.start_jitter;
  for (std::size_t i = 0; i < cars_.size(); ++i) {
    const double ds = grid.uniform(-j, j);
    const double dd = grid.uniform(-j, j);
    const double s = -((static_cast<double>(i) + 0.5) * config_.grid_spacing) + ds;
    const double d = ((i % 2 == 0) ? config_.grid_offset : -config_.grid_offset) + dd;
    VehicleState st;
    const Vec2 p = track_.point_at(s, d);
    st.pos.x = p.x;
    st.pos.y = p.y;
    st.yaw = track_.heading_at(s);
    sim_.state(i) = st;
    CarRecord& c = cars_[i];
    const TrackPosition tp = track_.project(p.x, p.y);
    c.s = tp.s;
    c.d = tp.d;
    c.progress = s;
  }
}

sim::AgentSpec Race::agent_spec(std::size_t i, const std::string& name, Tier tier,
                                const VehicleParams& params) {
  sim::AgentSpec spec;
  spec.name = name;
  spec.tier = tier;
  spec.params = params;
  // The commands advance_one() prepared for this step.
  spec.policy = [this, i](const VehicleState&, double, sim::Rng&) { return commands_[i]; };
  return spec;
}

void Race::reset(std::uint64_t master_seed) {
  if (master_seed != config_.master_seed) {
    // A new seed is a new simulation: the cars' streams and the grid follow it.
    RaceConfig next = config_;
    next.master_seed = master_seed;
    sim::Simulation fresh(sim_config(next, setup_digest_));
    fresh.set_parallel(parallel_);
    for (std::size_t i = 0; i < cars_.size(); ++i) {
      fresh.add_agent(agent_spec(i, cars_[i].name, cars_[i].tier, params_[i]));
    }
    sim_ = std::move(fresh);
    config_ = next;
  }
  reset();
}

void Race::reset() {
  sim_.reset();
  std::vector<DriveInput>().swap(log_);
  for (std::size_t i = 0; i < cars_.size(); ++i) {
    CarRecord fresh;
    fresh.name = cars_[i].name;
    fresh.tier = cars_[i].tier;
    cars_[i] = std::move(fresh);
    actions_[i] = DriveInput{};
    scan_step_[i] = std::numeric_limits<std::uint64_t>::max();
  }
  place_cars();
}

void Race::check_actions(std::span<const DriveInput> actions) const {
  if (actions.size() != cars_.size()) {
    throw std::invalid_argument("korvo_world: expected one action per car (" +
                                std::to_string(cars_.size()) + "), got " +
                                std::to_string(actions.size()));
  }
  for (std::size_t i = 0; i < actions.size(); ++i) {
    if (!std::isfinite(actions[i].steer_cmd) || !std::isfinite(actions[i].accel_cmd)) {
      throw std::invalid_argument("korvo_world: " + car_and_time(*this, i) +
                                  ": actions must be finite");
    }
  }
}

void Race::set_actions(std::span<const DriveInput> actions) {
  check_actions(actions);
  std::copy(actions.begin(), actions.end(), actions_.begin());
}

void Race::set_parallel(sim::Parallel parallel) {
  parallel_ = parallel;
  sim_.set_parallel(parallel);
}

bool Race::over() const {
  if (limit_steps_ != 0 && sim_.step_count() >= limit_steps_) return true;
  return std::none_of(cars_.begin(), cars_.end(),
                      [](const CarRecord& c) { return c.status == CarStatus::kRacing; });
}

std::uint64_t Race::step(std::uint64_t n, const Interrupt& interrupt) {
  std::uint64_t taken = 0, since = 0;
  while (taken < n && !over()) {
    advance_one();
    ++taken;
    since += std::max<std::size_t>(cars_.size(), 1);
    if (since >= kInterruptEvery && interrupt) {
      since = 0;
      interrupt();
    }
  }
  return taken;
}

void Race::replay(std::span<const DriveInput> log, const Interrupt& interrupt) {
  const std::size_t n = cars_.size();
  if (n == 0) return;
  if (log.size() % n != 0) {
    throw std::invalid_argument(
        "korvo_world: input log length is not a multiple of the car count; it was recorded from a "
        "different race");
  }
  // Copy first: the race's own log is emptied by the reset.
  const std::vector<DriveInput> copy(log.begin(), log.end());
  reset();
  std::uint64_t since = 0;
  for (std::size_t k = 0; k < copy.size(); k += n) {
    std::copy(copy.begin() + static_cast<std::ptrdiff_t>(k),
              copy.begin() + static_cast<std::ptrdiff_t>(k + n), actions_.begin());
    advance_one();
    since += n;
    if (since >= kInterruptEvery && interrupt) {
      since = 0;
      interrupt();
    }
  }
}

std::uint64_t Race::step_inputs(std::span<const DriveInput> inputs, const Interrupt& interrupt) {
  const std::size_t n = cars_.size();
  if (n == 0 ? !inputs.empty() : inputs.size() % n != 0) {
    throw std::invalid_argument("korvo_world: expected whole steps of " + std::to_string(n) +
                                " actions, got " + std::to_string(inputs.size()));
  }
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    if (!std::isfinite(inputs[k].steer_cmd) || !std::isfinite(inputs[k].accel_cmd)) {
      throw std::invalid_argument("korvo_world: inputs must be finite; row " +
                                  std::to_string(k / n) + ", car " + std::to_string(k % n) +
                                  " is not");
    }
  }
  std::uint64_t taken = 0, since = 0;
  for (std::size_t k = 0; k < inputs.size() && !over(); k += n) {
    std::copy(inputs.begin() + static_cast<std::ptrdiff_t>(k),
              inputs.begin() + static_cast<std::ptrdiff_t>(k + n), actions_.begin());
    advance_one();
    ++taken;
    since += n;
    if (since >= kInterruptEvery && interrupt) {
      since = 0;
      interrupt();
    }
  }
  return taken;
}

// Racing cars get the action set from outside, others coast on zero commands;
// the log keeps those, and the models get them after braking near rest.
void Race::advance_one() {
  for (std::size_t i = 0; i < cars_.size(); ++i) {
    const bool racing = cars_[i].status == CarStatus::kRacing;
    const DriveInput given = racing ? actions_[i] : DriveInput{};
    if (config_.log_inputs) log_.push_back(given);
    if (!racing) {
      commands_[i] = given;
      continue;
    }
    VehicleState& st = sim_.state(i);
    const Braking b = brake_near_rest(cars_[i].tier, params_[i], st, given, config_.dt);
    commands_[i] = b.command;
    if (b.stop) {
      st.vel_body = Vec3{};
      st.rates = Vec3{};
    }
  }
  sim_.advance();
  after_step();
}

std::array<Vec2, 4> Race::footprint(std::size_t i) const {
  const VehicleState& st = sim_.state(car_index(i));
  return rectangle(st.pos.x, st.pos.y, st.yaw, config_.car_length, config_.car_width);
}

// Laps, then contacts, all from the post-step states; contacts of one step
// are found for every car before any car is stopped, so the outcome does not
// depend on the cars' order.
void Race::after_step() {
  const std::size_t n = cars_.size();
  const double dt = config_.dt;
  const std::uint64_t step = sim_.step_count();
  const double t_end = sim_.time();
  const double t_start = static_cast<double>(step - 1) * dt;
  const double length = track_.length();
  for (std::size_t i = 0; i < n; ++i) {
    CarRecord& c = cars_[i];
    if (c.status != CarStatus::kRacing) continue;
    const VehicleState& st = sim_.state(i);
    if (!std::isfinite(st.pos.x) || !std::isfinite(st.pos.y)) continue;  // caught as a contact
    const TrackPosition tp = track_.project(st.pos.x, st.pos.y);
    double ds = tp.s - c.s;
    if (ds >= length / 2.0) ds -= length;
    if (ds < -length / 2.0) ds += length;
    const double before = c.progress;
    const double after = before + ds;
    c.s = tp.s;
    c.d = tp.d;
    c.progress = after;
    // Start-line crossings going forward: the targets 0, L, 2L, ...; the
    // crossing time is interpolated linearly within the step.
    const double next = (c.start_time < 0.0 ? 0.0 : static_cast<double>(c.laps + 1) * length);
    if (after >= next && before < next) {
      const double t_cross = t_start + dt * ((next - before) / (after - before));
      if (c.start_time < 0.0) {
        c.start_time = t_cross;
      } else {
        const double prev = c.lap_times.empty() ? c.start_time : c.finish_time;
        c.lap_times.push_back(t_cross - prev);
        c.lap_steps.push_back(step);
        c.laps += 1;
        c.finish_time = t_cross;
        if (config_.laps != 0 && c.laps >= config_.laps) c.status = CarStatus::kFinished;
      }
    }
  }
  // Contacts: a footprint leaving the track, or overlapping a car still on it.
  for (std::size_t i = 0; i < n; ++i) {
    hit_[i] = ContactKind::kNone;
    hit_other_[i] = -1;
    if (on_track(cars_[i])) corners_[i] = footprint(i);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (cars_[i].status != CarStatus::kRacing) continue;
    const auto& q = corners_[i];
    bool off = false;
    for (int k = 0; k < 4 && !off; ++k) {
      off = !track_.contains(q[k].x, q[k].y) || track_.crosses_edge(q[k], q[(k + 1) % 4]);
    }
    if (off) hit_[i] = ContactKind::kEdge;
  }
  // A car contact is reported over an edge contact of the same step, with the
  // lowest-indexed other car.
  for (std::size_t i = 0; i < n; ++i) {
    if (cars_[i].status != CarStatus::kRacing) continue;
    for (std::size_t j = 0; j < n; ++j) {
      if (j == i || !on_track(cars_[j])) continue;
      if (quads_overlap(corners_[i], corners_[j])) {
        hit_[i] = ContactKind::kCar;
        hit_other_[i] = static_cast<std::int64_t>(j);
        break;
      }
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (hit_[i] == ContactKind::kNone) continue;
    CarRecord& c = cars_[i];
    c.status = CarStatus::kOut;
    c.contact = hit_[i];
    c.contact_other = hit_other_[i];
    c.contact_step = step;
    c.contact_time = t_end;
    stop_dead(sim_.state(i));
  }
}

void Race::retire(std::size_t i, std::string reason) {
  CarRecord& c = cars_[car_index(i)];
  if (over()) throw std::invalid_argument("korvo_world: the race is over; no car can retire");
  if (c.status != CarStatus::kRacing) {
    throw std::invalid_argument("korvo_world: car '" + c.name + "' cannot retire: it is " +
                                (c.status == CarStatus::kFinished ? "finished" : "out"));
  }
  c.status = CarStatus::kOut;
  c.retired = true;
  c.retire_reason = std::move(reason);
  c.retire_step = sim_.step_count();
  c.retire_time = sim_.time();
  stop_dead(sim_.state(i));
}

sim::RunManifest Race::manifest(const std::string& note) const {
  sim::RunManifest m = sim_.manifest();
  if (!note.empty()) m.schema_version += " " + note;
  return m;
}

std::string car_and_time(const Race& race, std::size_t i) {
  // Fixed notation, whatever the C locale's decimal point.
  char when[512];  // room for any double in fixed notation
  const auto end =
      std::to_chars(when, when + sizeof when, race.time(), std::chars_format::fixed, 3);
  return "car '" + race.car(i).name + "' at " + std::string(when, end.ptr) + " s";
}

std::string Race::input_log_digest() const {
  sim::TrajectoryHash h;
  for (const DriveInput& u : log_) {
    h.update(u.steer_cmd);
    h.update(u.accel_cmd);
  }
  return h.hex();
}

std::span<const double> Race::scan(std::size_t i) {
  car_index(i);
  if (config_.scan_beams == 0) return {};
  if (scan_step_[i] != sim_.step_count()) compute_scan(i, obstacles_);
  return scans_[i];
}

void Race::update_scans() {
  if (config_.scan_beams == 0) return;
  const std::size_t n = cars_.size();
  const std::size_t parts = parallel_.parts(n);
  if (part_obstacles_.size() < parts) part_obstacles_.resize(parts);
  auto scan_range = [&](std::size_t part) {
    const sim::IndexRange r = sim::split_range(n, parts, part);
    for (std::size_t i = r.begin; i < r.end; ++i) {
      if (scan_step_[i] != sim_.step_count()) compute_scan(i, part_obstacles_[part]);
    }
  };
  if (parts == 1) {
    scan_range(0);
  } else {
    parallel_.pool->run(parts, scan_range);
  }
}

// Car i's scan of the current world into scans_[i]: the track edges and the
// sides of every car still on the track but i, then the noise from car i's own
// stream. Writes only car i's scan, stream and scan step, and `obstacles`, so
// that cars with scratch of their own can scan at once.
void Race::compute_scan(std::size_t i, std::vector<Obstacle>& obstacles) {
  obstacles.clear();
  for (std::size_t j = 0; j < cars_.size(); ++j) {
    if (j == i || !on_track(cars_[j])) continue;
    const auto q = footprint(j);
    for (int k = 0; k < 4; ++k) obstacles.push_back(Obstacle{q[k], q[(k + 1) % 4]});
  }
  const VehicleState& st = sim_.state(i);
  std::vector<double>& out = scans_[i];
  if (std::isfinite(st.pos.x) && std::isfinite(st.pos.y) && std::isfinite(st.yaw)) {
    track_.lidar(st.pos.x, st.pos.y, st.yaw, pattern_, obstacles, out);
  } else {
    std::fill(out.begin(), out.end(), 0.0);
  }
  if (config_.scan_noise > 0.0) {
    sim::Rng& rng = sim_.rng(i);
    for (double& r : out) {
      r = std::fmin(std::fmax(rng.normal(r, config_.scan_noise), 0.0), config_.scan_range);
    }
  }
  scan_step_[i] = sim_.step_count();
}

namespace {

// Runs work(race) for every race: the races split over the pool's parts in
// fixed ranges, or, with fewer races than threads and some race of several
// cars, one race after another with the pool lent to each.
template <class Work>
void for_each_race(std::span<Race* const> races, sim::Parallel parallel, Work&& work) {
  std::size_t most_cars = 0;
  for (Race* r : races) most_cars = std::max(most_cars, r->car_count());
  if (races.size() < parallel.threads && most_cars > 1 && parallel.pool != nullptr) {
    for (Race* r : races) {
      const sim::ScopedParallel lent(*r, parallel);
      work(*r);
    }
    return;
  }
  const std::size_t parts = parallel.parts(races.size());
  auto race_range = [&](std::size_t part) {
    const sim::IndexRange range = sim::split_range(races.size(), parts, part);
    for (std::size_t k = range.begin; k < range.end; ++k) work(*races[k]);
  };
  if (parts == 1) {
    race_range(0);
  } else {
    parallel.pool->run(parts, race_range);
  }
}

// Refuses a null race, and a race listed twice (two parts would step it at once).
void check_races(std::span<Race* const> races) {
  std::vector<const Race*> sorted(races.begin(), races.end());
  std::sort(sorted.begin(), sorted.end(), std::less<>{});
  check(sorted.empty() || sorted.front() != nullptr, "korvo_world: races must not be null");
  check(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end(),
        "korvo_world: a race appears more than once in races");
}

}  // namespace

void step_races(std::span<Race* const> races, std::span<const std::span<const DriveInput>> actions,
                std::uint64_t n, const Interrupt& interrupt, sim::Parallel parallel) {
  if (actions.size() != races.size()) {
    throw std::invalid_argument("korvo_world: expected one action array per race");
  }
  check_races(races);
  for (std::size_t r = 0; r < races.size(); ++r) {
    try {
      races[r]->check_actions(actions[r]);
    } catch (const std::invalid_argument& e) {
      // "korvo_world: <reason>" becomes "korvo_world: race r: <reason>".
      const std::string reason = e.what();
      const std::string prefix = "korvo_world: ";
      throw std::invalid_argument(prefix + "race " + std::to_string(r) + ": " +
                                  reason.substr(reason.rfind(prefix, 0) == 0 ? prefix.size() : 0));
    }
  }
  for (std::size_t r = 0; r < races.size(); ++r) races[r]->set_actions(actions[r]);
  // Steps per chunk: about kInterruptEvery car-steps over all races.
  std::size_t cars = 0;
  for (const Race* r : races) cars += std::max<std::size_t>(r->car_count(), 1);
  const std::uint64_t chunk =
      std::max<std::uint64_t>(1, kInterruptEvery / std::max<std::size_t>(cars, 1));
  std::uint64_t done = 0;
  while (done < n) {
    const std::uint64_t k = std::min(chunk, n - done);
    for_each_race(races, parallel, [k](Race& race) { race.step(k); });
    done += k;
    if (std::all_of(races.begin(), races.end(), [](const Race* r) { return r->over(); })) break;
    if (interrupt && done < n) interrupt();
  }
}

void scan_races(std::span<Race* const> races, sim::Parallel parallel) {
  check_races(races);
  for_each_race(races, parallel, [](Race& race) { race.update_scans(); });
}

}  // namespace korvo::world
