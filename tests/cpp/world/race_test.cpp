#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <span>
#include <vector>

#include "korvo/world/race.hpp"
#include "test_util.hpp"
#include "world_fixtures.hpp"

namespace {

using korvo::DriveInput;
using korvo::Tier;
using korvo::VehicleParams;
using korvo::test::bits;
using korvo::test::message_of;
using korvo::test::oval_track;
using korvo::world::CarStatus;
using korvo::world::ContactKind;
using korvo::world::Race;
using korvo::world::RaceConfig;

// Oval with 20 m straights; the first row (the start line) is at the start of
// the lower straight, so the grid lies in the bend behind it. Shifting the rows
// puts the line 10 m into the straight.
korvo::world::Track straight_start_track() {
  const korvo::world::Track base = oval_track(10.0, 4.0, 0.5, 1.0, 1.0);
  std::vector<korvo::world::TrackPoint> pts = base.points();
  std::rotate(pts.begin(), pts.begin() + 20, pts.end());
  return korvo::world::Track(std::move(pts), "straight");
}

// From rest at 0.4 m behind the line with a constant 2 m/s^2 the kinematic
// car crosses it at sqrt(0.4) s; with 50 ms steps the interpolated time is
// within the quadratic's error of that, far closer than a step.
TEST(WorldRace, StartLineTimeIsInterpolatedWithinTheStep) {
  RaceConfig cfg;
  cfg.grid_spacing = 0.8;  // the first slot 0.4 m behind the line
  cfg.dt = 0.05;
  cfg.grid_offset = 0.0;
  cfg.scan_beams = 0;
  Race race(straight_start_track(), cfg);
  race.add_car("a", Tier::L0_Kinematic, VehicleParams{});
  const DriveInput go{0.0, 2.0};
  race.set_actions({&go, 1});
  race.step(12);  // 0.60 s: not yet
  EXPECT_LT(race.car(0).start_time, 0.0);
  race.step(1);  // 0.65 s: crossed in this step
  const double t = race.car(0).start_time;
  EXPECT_GT(t, 0.60);
  EXPECT_LE(t, 0.65);
  EXPECT_NEAR(t, std::sqrt(0.4), 1e-3);
}

// Across the line, turned round and back behind it, turned round again and
// forward across it: no lap. A race has no reverse gear, so the car turns
// round on a track wide enough for a U-turn (about 1.6 m at full lock).
TEST(WorldRace, CrossingBackAndForthIsNoLap) {
  RaceConfig cfg;
  cfg.grid_spacing = 0.8;  // the first slot 0.4 m behind the line
  cfg.grid_offset = 0.0;
  cfg.scan_beams = 0;
  std::vector<korvo::world::TrackPoint> pts = straight_start_track().points();
  for (auto& p : pts) p.w_left = p.w_right = 2.5;
  Race race(korvo::world::Track(std::move(pts), "wide"), cfg);
  race.add_car("a", Tier::L0_Kinematic, VehicleParams{});
  const auto drive = [&](double steer, double accel) {
    const DriveInput u{steer, accel};
    race.set_actions({&u, 1});
  };
  // Full left lock at 2 m/s until the heading has turned by pi.
  const auto turn_round = [&] {
    const double yaw0 = race.state(0).yaw;
    drive(0.4, 0.0);
    while (std::cos(race.state(0).yaw - yaw0) > -0.9999) race.step(1);
    drive(0.0, 0.0);
  };
  drive(0.0, 2.0);
  race.step(1000);  // 1 s: 0.6 m past the line at 2 m/s
  const double start = race.car(0).start_time;
  EXPECT_GT(start, 0.0);
  turn_round();
  race.step(1500);  // 3 m back along the straight
  EXPECT_LT(race.car(0).progress, 0.0);
  turn_round();
  race.step(2500);  // 5 m forward again
  EXPECT_GT(race.car(0).progress, 0.0);
  EXPECT_EQ(race.car(0).laps, 0u);
  EXPECT_EQ(bits(race.car(0).start_time), bits(start));
  EXPECT_EQ(race.car(0).status, CarStatus::kRacing);
}

// From rest, accel_cmd = -3 m/s^2 for 2 s leaves every tier at rest (the
// models alone would reach -6 m/s at L0 and about -5.6 m/s at L1); the input
// log keeps the -3 the car was given and its replay brakes the same way.
TEST(WorldRace, BrakingFromRestHoldsTheCarAtEveryTier) {
  for (const Tier tier : {Tier::L0_Kinematic, Tier::L1_Bicycle, Tier::L2_DoubleTrack}) {
    for (const auto scheme : {korvo::Integrator::kRK4, korvo::Integrator::kSemiImplicitEuler}) {
      SCOPED_TRACE(std::string(to_string(tier)) + " " + to_string(scheme));
      RaceConfig cfg;
      cfg.integrator = scheme;
      cfg.scan_beams = 0;
      Race race(straight_start_track(), cfg);
      race.add_car("a", tier, VehicleParams{});
      const auto x0 = race.state(0).pos.x;
      const DriveInput brake{0.0, -3.0};
      race.set_actions({&brake, 1});
      race.step(2000);
      EXPECT_EQ(race.state(0).vel_body.x, 0.0);
      EXPECT_NEAR(race.state(0).pos.x, x0, 1e-9);
      ASSERT_EQ(race.input_log().size(), 2000u);
      EXPECT_EQ(race.input_log().back().accel_cmd, -3.0);
      const std::string hash = race.trajectory_hash();
      race.replay(race.input_log());
      EXPECT_EQ(race.trajectory_hash(), hash);
    }
  }
}

// Braking hard from 1 m/s comes to rest without crossing into reverse and
// stays there; L2's own brake leaves a slow creep after 1 s.
TEST(WorldRace, BrakingFromSpeedStopsWithoutReversing) {
  const std::pair<Tier, double> tiers[] = {
      {Tier::L0_Kinematic, 0.0}, {Tier::L1_Bicycle, 0.0}, {Tier::L2_DoubleTrack, 0.02}};
  for (const auto& [tier, tolerance] : tiers) {
    SCOPED_TRACE(to_string(tier));
    RaceConfig cfg;
    cfg.scan_beams = 0;
    cfg.grid_offset = 0.0;
    Race race(straight_start_track(), cfg);
    race.add_car("a", tier, VehicleParams{});
    const DriveInput go{0.0, 2.0}, brake{0.0, -12.0};
    race.set_actions({&go, 1});
    while (race.state(0).vel_body.x < 1.0) race.step(1);
    race.set_actions({&brake, 1});
    double lowest = 0.0;
    for (int k = 0; k < 1000; ++k) {
      race.step(1);
      lowest = std::fmin(lowest, race.state(0).vel_body.x);
    }
    EXPECT_GE(lowest, 0.0);
    EXPECT_NEAR(race.state(0).vel_body.x, 0.0, tolerance);
  }
}

// What a race makes of a command: unchanged unless braking would reach rest
// within the step (dt = 1 ms, decel_max 12 m/s^2) or the car rolls backwards.
TEST(WorldRace, BrakeNearRestChangesOnlyBrakingNearRest) {
  struct Case {
    Tier tier;
    double vx, vy, accel, expected;
    bool stop;
  };
  const Case cases[] = {
      {Tier::L1_Bicycle, 5.0, 0.0, -3.0, -3.0, false},     // far from rest
      {Tier::L1_Bicycle, 0.0031, 0.0, -3.0, -3.0, false},  // a step's brake above rest
      {Tier::L1_Bicycle, 0.0, 0.0, 2.0, 2.0, false},       // driving off
      {Tier::L1_Bicycle, -1.0, 0.0, 2.0, 2.0, false},      // driving out of a roll back
      {Tier::L1_Bicycle, -1.0, 0.0, 0.0, 0.0, false},      // coasting
      {Tier::L1_Bicycle, 0.0, 0.0, -3.0, 0.0, true},       // at rest: held
      {Tier::L1_Bicycle, -0.0, 0.0, -3.0, 0.0, true},
      {Tier::L1_Bicycle, 0.002, 0.0, -3.0, 0.0, true},  // stops within the step
      {Tier::L1_Bicycle, -0.002, 0.0, -3.0, 0.0, true},
      {Tier::L1_Bicycle, -1.0, 0.0, -3.0, 3.0, false},          // rolling back: braked
      {Tier::L1_Bicycle, -1.0, 0.0, -50.0, 12.0, false},        // at most decel_max
      {Tier::L0_Kinematic, 0.0016, 0.0012, -3.0, 0.0, true},    // L0: the path speed, 2 mm/s
      {Tier::L0_Kinematic, 0.0024, 0.0024, -3.0, -3.0, false},  // 3.4 mm/s
      {Tier::L0_Kinematic, -0.0024, 0.0024, -3.0, 3.0, false},
      {Tier::L2_DoubleTrack, 0.0, 0.0, -3.0, -3.0, false},  // L2 brakes physically
      {Tier::L2_DoubleTrack, -1.0, 0.0, -3.0, -3.0, false},
  };
  const VehicleParams p;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(to_string(c.tier)) + " vx " + std::to_string(c.vx) + " vy " +
                 std::to_string(c.vy) + " accel " + std::to_string(c.accel));
    korvo::VehicleState s;
    s.vel_body.x = c.vx;
    s.vel_body.y = c.vy;
    const auto b = korvo::world::brake_near_rest(c.tier, p, s, DriveInput{0.25, c.accel}, 0.001);
    EXPECT_EQ(bits(b.command.steer_cmd), bits(0.25));
    EXPECT_EQ(bits(b.command.accel_cmd), bits(c.expected));
    EXPECT_EQ(b.stop, c.stop);
  }
}

// Slots run back from the start line, within one lap: the oval of 20 m
// straights and 4 m radii (65.1 m) holds 32 slots 2 m apart (the rear of the
// 33rd would be 65.2 m behind the line). A grid wider than the track, or
// slots closer than a footprint, holds fewer; the jitter widens every slot.
TEST(WorldRace, GridThatDoesNotFitIsRefused) {
  struct Case {
    const char* what;
    double spacing, offset, jitter;
    std::size_t holds;
  };
  const Case cases[] = {
      {"wrapping round", 2.0, 0.25, 0.0, 32},
      {"slots closer than a car", 0.3, 0.0, 0.0, 1},
      {"staggered slots closer than a car", 0.15, 0.25, 0.0, 2},
      {"slots off the track", 2.0, 0.95, 0.0, 0},
      {"jitter makes slots touch", 0.5, 0.0, 0.06, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RaceConfig cfg;
    cfg.grid_spacing = c.spacing;
    cfg.grid_offset = c.offset;
    cfg.start_jitter = c.jitter;
    cfg.scan_beams = 0;
    Race race(straight_start_track(), cfg);
    for (std::size_t i = 0; i < c.holds; ++i) race.add_car("c", Tier::L1_Bicycle, VehicleParams{});
    const std::string message = message_of<std::invalid_argument>(
        [&] { race.add_car("late", Tier::L1_Bicycle, VehicleParams{}); });
    EXPECT_EQ(
        message.rfind("korvo_world: the start grid holds " + std::to_string(c.holds) + " car", 0),
        0u)
        << message;
    EXPECT_NE(message.find("car 'late' does not fit"), std::string::npos) << message;
    EXPECT_EQ(race.car_count(), c.holds);
  }
  RaceConfig cfg;
  cfg.grid_spacing = 0.3;
  cfg.grid_offset = 0.0;
  Race race(straight_start_track(), cfg);
  race.add_car("a", Tier::L1_Bicycle, VehicleParams{});
  EXPECT_EQ(message_of<std::invalid_argument>(
                [&] { race.add_car("b", Tier::L1_Bicycle, VehicleParams{}); }),
            "korvo_world: the start grid holds 1 car on this track (grid_spacing 0.3 m, "
            "grid_offset 0 m, footprint 0.4 x 0.2 m, start_jitter 0 m); car 'b' does not fit");
  // The refused car left no trace: the race goes on with the cars that fit.
  race.step(10);
  EXPECT_EQ(race.car(0).status, CarStatus::kRacing);
}

// A retired car stops dead where it is and stays out; the others race on. The
// replay reproduces the race when it retires the car at the same step.
TEST(WorldRace, RetiredCarStopsDeadAndReplayReproducesIt) {
  RaceConfig cfg;
  cfg.scan_beams = 0;
  cfg.time_limit = 1.0;
  Race race(straight_start_track(), cfg);
  race.add_car("a", Tier::L2_DoubleTrack, VehicleParams{});
  race.add_car("b", Tier::L2_DoubleTrack, VehicleParams{});
  const DriveInput go[] = {{0.0, 2.0}, {0.0, 2.0}};
  race.set_actions(go);
  race.step(300);
  const auto x = race.state(1).pos.x;
  EXPECT_GT(race.state(1).vel_body.x, 0.3);
  race.retire(1, "ZeroDivisionError: division by zero");
  const auto& c = race.car(1);
  EXPECT_EQ(c.status, CarStatus::kOut);
  EXPECT_TRUE(c.retired);
  EXPECT_EQ(c.retire_reason, "ZeroDivisionError: division by zero");
  EXPECT_EQ(c.retire_step, 300u);
  EXPECT_EQ(bits(c.retire_time), bits(race.time()));
  EXPECT_EQ(c.contact, ContactKind::kNone);
  EXPECT_EQ(race.state(1).vel_body.x, 0.0);
  race.step(700);
  EXPECT_EQ(bits(race.state(1).pos.x), bits(x));
  EXPECT_EQ(race.car(0).status, CarStatus::kRacing);
  EXPECT_TRUE(race.over());
  const std::string hash = race.trajectory_hash();
  const std::vector<DriveInput> log = race.input_log();
  EXPECT_EQ(log[2 * 500 + 1].accel_cmd, 0.0);  // a car out receives zero commands

  // Replayed row by row with the retirement at step 300: the same race.
  race.reset();
  EXPECT_FALSE(race.car(1).retired);
  EXPECT_EQ(race.step_inputs(std::span(log).first(2 * 300)), 300u);
  race.retire(1, "again");
  EXPECT_EQ(race.step_inputs(std::span(log).subspan(2 * 300)), 700u);
  EXPECT_EQ(race.trajectory_hash(), hash);
  // Without it the replay differs.
  race.replay(log);
  EXPECT_NE(race.trajectory_hash(), hash);

  EXPECT_EQ(message_of<std::invalid_argument>([&] { race.retire(0, "late"); }),
            "korvo_world: the race is over; no car can retire");
  race.reset();
  race.retire(1, "at the start");
  EXPECT_EQ(race.car(1).retire_step, 0u);
  EXPECT_EQ(message_of<std::invalid_argument>([&] { race.retire(1, "twice"); }),
            "korvo_world: car 'b' cannot retire: it is out");
}

// step_inputs stops where the race is over, and refuses bad input before any
// step.
TEST(WorldRace, StepInputsStopsAtTheEndOfTheRace) {
  RaceConfig cfg;
  cfg.scan_beams = 0;
  cfg.time_limit = 0.01;
  Race race(straight_start_track(), cfg);
  race.add_car("a", Tier::L1_Bicycle, VehicleParams{});
  std::vector<DriveInput> rows(25, DriveInput{0.0, 1.0});
  rows[20].steer_cmd = NAN;
  EXPECT_EQ(message_of<std::invalid_argument>([&] { race.step_inputs(rows); }),
            "korvo_world: inputs must be finite; row 20, car 0 is not");
  EXPECT_EQ(race.step_count(), 0u);
  rows[20].steer_cmd = 0.0;
  EXPECT_EQ(race.step_inputs(rows), 10u);
  EXPECT_TRUE(race.over());
  EXPECT_EQ(race.step_inputs(rows), 0u);
  Race pair(straight_start_track(), cfg);
  pair.add_car("a", Tier::L1_Bicycle, VehicleParams{});
  pair.add_car("b", Tier::L1_Bicycle, VehicleParams{});
  EXPECT_EQ(message_of<std::invalid_argument>([&] { pair.step_inputs(std::span(rows).first(3)); }),
            "korvo_world: expected whole steps of 2 actions, got 3");
}

// The car behind drives into the one standing ahead of it: 0.4 m of gap
// closes at 2 m/s^2 after sqrt(0.4) s. Unless the car ahead was retired: it
// has left the track, and the car behind drives through where it stopped
// without seeing it.
TEST(WorldRace, RearEndingPutsBothCarsOutUnlessTheCarAheadRetired) {
  for (const bool retired : {false, true}) {
    SCOPED_TRACE(retired ? "retired ahead" : "standing ahead");
    RaceConfig cfg;
    cfg.grid_offset = 0.0;
    cfg.grid_spacing = 0.8;
    cfg.scan_beams = 1;
    cfg.time_limit = 2.0;
    Race race(straight_start_track(), cfg);
    race.add_car("ahead", Tier::L0_Kinematic, VehicleParams{});
    race.add_car("behind", Tier::L0_Kinematic, VehicleParams{});
    EXPECT_LT(race.scan(1)[0], 1.0);
    if (retired) race.retire(0, "no driver");
    const DriveInput acts[] = {{0.0, 0.0}, {0.0, 2.0}};
    race.set_actions(acts);
    race.step(1);
    EXPECT_EQ(race.scan(1)[0] == cfg.scan_range, retired);
    race.step(1999);
    if (retired) {
      EXPECT_EQ(race.car(1).status, CarStatus::kRacing);
      EXPECT_GT(race.state(1).pos.x, race.state(0).pos.x);
      EXPECT_EQ(race.car(0).contact, ContactKind::kNone);
      continue;
    }
    EXPECT_EQ(race.car(1).contact, ContactKind::kCar);
    EXPECT_EQ(race.car(0).contact, ContactKind::kCar);
    EXPECT_EQ(race.car(1).contact_step,
              static_cast<std::uint64_t>(std::ceil(std::sqrt(0.4) / 0.001)));
    // Out cars stop dead and stay.
    const auto x = race.state(1).pos.x;
    EXPECT_EQ(race.state(1).vel_body.x, 0.0);
    EXPECT_TRUE(race.over());
    EXPECT_EQ(bits(race.state(1).pos.x), bits(x));
  }
}

TEST(WorldRace, LeavingTheTrackIsAnEdgeContact) {
  RaceConfig cfg;
  cfg.scan_beams = 0;
  Race race(straight_start_track(), cfg);
  race.add_car("a", Tier::L1_Bicycle, VehicleParams{});
  race.add_car("b", Tier::L1_Bicycle, VehicleParams{});
  const DriveInput acts[] = {{0.4, 3.0}, {0.0, 3.0}};  // a turns left off the straight
  race.set_actions(acts);
  race.step(3000);
  EXPECT_EQ(race.car(0).status, CarStatus::kOut);
  EXPECT_EQ(race.car(0).contact, ContactKind::kEdge);
  EXPECT_EQ(race.car(0).contact_other, -1);
  EXPECT_EQ(race.car(1).status, CarStatus::kRacing);
  // At contact a corner had just left: the car is within a footprint of the edge.
  EXPECT_GT(race.car(0).d, 1.0 - 0.25);
  const std::uint64_t step = race.car(0).contact_step;
  EXPECT_NEAR(race.car(0).contact_time, static_cast<double>(step) * 0.001, 1e-12);
  // A finished car leaves the track, a car out stays on it; the replay agrees.
  const std::string hash = race.trajectory_hash();
  const auto log = race.input_log();
  race.replay(log);
  EXPECT_EQ(race.trajectory_hash(), hash);
  EXPECT_EQ(race.car(0).contact_step, step);
}

TEST(WorldRace, LapsFinishAndReplayReproducesThem) {
  RaceConfig cfg;
  cfg.laps = 2;
  cfg.scan_beams = 0;
  cfg.grid_offset = 0.0;
  const korvo::world::Track track = straight_start_track();
  Race race(track, cfg);
  race.add_car("a", Tier::L0_Kinematic, VehicleParams{});
  // Steer along the centre line from its own projection: a kinematic follower.
  std::uint64_t guard = 0;
  while (!race.over() && guard++ < 100000) {
    const auto& st = race.state(0);
    const auto& c = race.car(0);
    const korvo::Vec2 target = track.point_at(c.s + 1.0, 0.0);
    const double heading = std::atan2(target.y - st.pos.y, target.x - st.pos.x);
    double err = heading - st.yaw;
    err = std::atan2(std::sin(err), std::cos(err));
    const DriveInput a{1.5 * err, st.vel_body.x < 3.0 ? 2.0 : 0.0};
    race.set_actions({&a, 1});
    race.step(10);
  }
  const auto& c = race.car(0);
  ASSERT_EQ(c.status, CarStatus::kFinished)
      << "contact " << static_cast<int>(c.contact) << " at " << c.contact_time << " s, s " << c.s
      << " d " << c.d << " laps " << c.laps;
  ASSERT_EQ(c.laps, 2u);
  ASSERT_EQ(c.lap_times.size(), 2u);
  EXPECT_NEAR(c.lap_times[1], track.length() / 3.0, 0.5);  // 3 m/s, corners cut a little
  EXPECT_EQ(bits(c.finish_time), bits(c.start_time + c.lap_times[0] + c.lap_times[1]));
  EXPECT_EQ(c.lap_steps[1], race.step_count());
  const std::string hash = race.trajectory_hash();
  const std::vector<double> laps = c.lap_times;
  race.replay(race.input_log());
  EXPECT_EQ(race.trajectory_hash(), hash);
  EXPECT_EQ(race.car(0).lap_times, laps);
}

TEST(WorldRace, GridIsAPureFunctionOfTheSeed) {
  const korvo::world::Track track = straight_start_track();
  const auto grid = [&](std::uint64_t seed) {
    RaceConfig cfg;
    cfg.master_seed = seed;
    cfg.start_jitter = 0.1;
    Race race(track, cfg);
    for (int i = 0; i < 3; ++i) race.add_car("c", Tier::L1_Bicycle, VehicleParams{});
    std::vector<double> xs;
    for (int i = 0; i < 3; ++i) xs.push_back(race.state(i).pos.x);
    race.step(3);
    race.reset();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(bits(race.state(i).pos.x), bits(xs[i]));
    return xs;
  };
  EXPECT_EQ(grid(7), grid(7));
  EXPECT_NE(grid(7), grid(8));
  // Reset with another seed is the race built with that seed.
  RaceConfig cfg;
  cfg.master_seed = 7;
  cfg.start_jitter = 0.1;
  cfg.scan_noise = 0.02;
  Race race(track, cfg);
  for (int i = 0; i < 3; ++i) race.add_car("c", Tier::L1_Bicycle, VehicleParams{});
  race.step(10);
  race.reset(8);
  const std::vector<double> eight = grid(8);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(bits(race.state(i).pos.x), bits(eight[i]));
  EXPECT_EQ(race.manifest().master_seed, 8u);
  cfg.master_seed = 8;
  Race built(track, cfg);
  for (int i = 0; i < 3; ++i) built.add_car("c", Tier::L1_Bicycle, VehicleParams{});
  EXPECT_EQ(race.manifest().configuration_digest(), built.manifest().configuration_digest());
  const std::vector<double> a(race.scan(2).begin(), race.scan(2).end());
  const std::vector<double> b(built.scan(2).begin(), built.scan(2).end());
  EXPECT_EQ(a, b);
}

TEST(WorldRace, ScanNoiseComesFromTheCarsStreamOncePerStep) {
  const korvo::world::Track track = straight_start_track();
  RaceConfig cfg;
  cfg.scan_noise = 0.05;
  cfg.scan_beams = 90;
  Race a(track, cfg), b(track, cfg);
  for (Race* r : {&a, &b}) {
    r->add_car("x", Tier::L1_Bicycle, VehicleParams{});
    r->add_car("y", Tier::L1_Bicycle, VehicleParams{});
  }
  const std::vector<double> first(a.scan(1).begin(), a.scan(1).end());
  const std::vector<double> again(a.scan(1).begin(), a.scan(1).end());
  EXPECT_EQ(first, again);
  // The other car's scan does not draw from car 1's stream.
  b.scan(0);
  const std::vector<double> other(b.scan(1).begin(), b.scan(1).end());
  EXPECT_EQ(first, other);
  a.step(1);
  const std::vector<double> next(a.scan(1).begin(), a.scan(1).end());
  EXPECT_NE(first, next);
}

TEST(WorldRace, ArgumentErrors) {
  const korvo::world::Track track = straight_start_track();
  RaceConfig bad;
  bad.car_width = 0.0;
  EXPECT_EQ(message_of<std::invalid_argument>([&] { Race r(track, bad); }),
            "korvo_world: car_width must be positive and finite [m]");
  bad = RaceConfig{};
  bad.start_jitter = 1.0;  // half the default spacing
  EXPECT_EQ(
      message_of<std::invalid_argument>([&] { Race r(track, bad); }),
      "korvo_world: start_jitter must be finite, not negative and below grid_spacing / 2 [m]");
  Race race(track, RaceConfig{});
  race.add_car("a", Tier::L1_Bicycle, VehicleParams{});
  const DriveInput two[2] = {};
  EXPECT_EQ(message_of<std::invalid_argument>([&] { race.set_actions(two); }),
            "korvo_world: expected one action per car (1), got 2");
  const DriveInput nan{NAN, 0.0};
  EXPECT_EQ(message_of<std::invalid_argument>([&] {
              race.set_actions({&nan, 1});
            }),
            "korvo_world: car 'a' at 0.000 s: actions must be finite");
  EXPECT_EQ(message_of<std::out_of_range>([&] { race.car(1); }),
            "korvo_world: car index out of range");
  race.step(1);
  EXPECT_EQ(message_of<std::invalid_argument>(
                [&] { race.add_car("b", Tier::L1_Bicycle, VehicleParams{}); }),
            "korvo_world: cars join before the first step");
  race.step(1233);
  EXPECT_EQ(message_of<std::invalid_argument>([&] {
              race.set_actions({&nan, 1});
            }),
            "korvo_world: car 'a' at 1.234 s: actions must be finite");
  Race pair(track, RaceConfig{});
  pair.add_car("a", Tier::L1_Bicycle, VehicleParams{});
  pair.add_car("b", Tier::L1_Bicycle, VehicleParams{});
  const std::vector<DriveInput> odd(3);
  EXPECT_EQ(message_of<std::invalid_argument>([&] { pair.replay(odd); }),
            "korvo_world: input log length is not a multiple of the car count; it was recorded "
            "from a different race");
}

TEST(WorldRace, ManifestNoteEntersTheConfigurationDigest) {
  Race race(straight_start_track(), RaceConfig{});
  race.add_car("a", Tier::L1_Bicycle, VehicleParams{});
  const auto plain = race.manifest(), noted = race.manifest("files 0123456789abcdef");
  EXPECT_EQ(noted.schema_version, plain.schema_version + " files 0123456789abcdef");
  EXPECT_EQ(plain.schema_version.rfind("korvo-race/1 setup ", 0), 0u);
  EXPECT_NE(noted.configuration_digest(), plain.configuration_digest());
}

TEST(WorldRace, TimeLimitEndsTheRace) {
  RaceConfig cfg;
  cfg.time_limit = 0.25;
  cfg.scan_beams = 0;
  Race race(straight_start_track(), cfg);
  race.add_car("a", Tier::L1_Bicycle, VehicleParams{});
  EXPECT_EQ(race.step(1000), 250u);
  EXPECT_TRUE(race.over());
}

TEST(WorldRace, StepRacesEqualsSteppingEachRace) {
  const korvo::world::Track track = straight_start_track();
  Race a(track, RaceConfig{}), b(track, RaceConfig{}), c(track, RaceConfig{});
  for (Race* r : {&a, &b, &c}) r->add_car("x", Tier::L2_DoubleTrack, VehicleParams{});
  const DriveInput u1{0.05, 2.0}, u2{-0.02, 1.0};
  Race* both[] = {&a, &b};
  const std::span<const DriveInput> acts[] = {{&u1, 1}, {&u2, 1}};
  korvo::world::step_races(both, acts, 200);
  c.set_actions({&u2, 1});
  c.step(200);
  EXPECT_EQ(b.trajectory_hash(), c.trajectory_hash());
  EXPECT_NE(a.trajectory_hash(), c.trajectory_hash());
}

}  // namespace
