#include <gnu/libc-version.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "korvo/sim/hash.hpp"
#include "korvo/vehicle_model.hpp"

namespace korvo {
namespace {

// The command at time t [s]: a run-up, a left turn under part throttle, a
// harder right turn, a braking phase that ends near rest, and a pull-away.
DriveInput command_at(double t) {
  if (t < 0.5) return {0.0, 2.0};
  if (t < 1.5) return {0.25, 0.5};
  if (t < 2.2) return {-0.3, 1.5};
  if (t < 2.9) return {0.1, -4.0};
  return {0.3, 3.0};
}

// Every bit the step hands out: the state after each step and every field of
// its diagnostics, flags as 0 or 1.
void absorb(sim::TrajectoryHash& h, const VehicleState& s, const StepDiagnostics& d) {
  h.update(s);
  for (unsigned i = 0; i < kWheelCount; ++i) {
    h.update(d.alpha[i]);
    h.update(d.kappa[i]);
    h.update(d.fx[i]);
    h.update(d.fy[i]);
    h.update(d.fz[i]);
    h.update_u64(d.tyre_saturated[i] ? 1 : 0);
  }
  for (double v :
       {d.alpha_front, d.alpha_rear, d.fy_front, d.fy_rear, d.fz_front, d.fz_rear, d.ax, d.ay,
        d.load_transfer_long, d.load_transfer_lat, d.drive_torque, d.pack_current}) {
    h.update(v);
  }
  for (bool flag : {d.steer_saturated, d.accel_saturated, d.speed_saturated, d.esc_saturated}) {
    h.update_u64(flag ? 1 : 0);
  }
}

// The drive split reads different parts of the tyre model for every layout
// and differential, and each integrator evaluates the forces its own way; any
// change of evaluation order on any of those paths moves one of these. They
// are what this build computes on the platform they were recorded on (glibc
// 2.36, x86_64), with and without diagnostics alike.
TEST(L2Reference, EveryLayoutDifferentialAndIntegrator) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "reference hashes were recorded on x86_64";
#endif
  if (std::string(gnu_get_libc_version()) != "2.36") {
    GTEST_SKIP() << "reference hashes were recorded with glibc 2.36, this is "
                 << gnu_get_libc_version();
  }
  struct Case {
    DriveLayout layout;
    Differential differential;
    Integrator integrator;
    const char* hash;
  };
  const Case cases[] = {
      {DriveLayout::kRearWheelDrive, Differential::kOpen, Integrator::kRK4, "9d56b2f2e0a0e2da"},
      {DriveLayout::kRearWheelDrive, Differential::kOpen, Integrator::kSemiImplicitEuler,
       "eb98abac3b3b1cec"},
      {DriveLayout::kRearWheelDrive, Differential::kSpool, Integrator::kRK4, "15a939b37113d213"},
      {DriveLayout::kRearWheelDrive, Differential::kSpool, Integrator::kSemiImplicitEuler,
       "f9bb4d5002c68514"},
      {DriveLayout::kRearWheelDrive, Differential::kLsd, Integrator::kRK4, "392d81e0f5ff5054"},
      {DriveLayout::kRearWheelDrive, Differential::kLsd, Integrator::kSemiImplicitEuler,
       "5852fa164d6cc4d4"},
      {DriveLayout::kFrontWheelDrive, Differential::kOpen, Integrator::kRK4, "a91e747ba081103f"},
      {DriveLayout::kFrontWheelDrive, Differential::kOpen, Integrator::kSemiImplicitEuler,
       "6a0693daa76238d7"},
      {DriveLayout::kFrontWheelDrive, Differential::kSpool, Integrator::kRK4, "b78e59b2364cfda6"},
      {DriveLayout::kFrontWheelDrive, Differential::kSpool, Integrator::kSemiImplicitEuler,
       "250dc17e862499fe"},
      {DriveLayout::kFrontWheelDrive, Differential::kLsd, Integrator::kRK4, "0c2744b1d4903ef3"},
      {DriveLayout::kFrontWheelDrive, Differential::kLsd, Integrator::kSemiImplicitEuler,
       "aa5a9efa0d70418b"},
      {DriveLayout::kAllWheelDrive, Differential::kOpen, Integrator::kRK4, "bffee0987e0a845e"},
      {DriveLayout::kAllWheelDrive, Differential::kOpen, Integrator::kSemiImplicitEuler,
       "8f8d1b6bcb762c02"},
      {DriveLayout::kAllWheelDrive, Differential::kSpool, Integrator::kRK4, "213d75da5483ba2f"},
      {DriveLayout::kAllWheelDrive, Differential::kSpool, Integrator::kSemiImplicitEuler,
       "0ab521248291da86"},
      {DriveLayout::kAllWheelDrive, Differential::kLsd, Integrator::kRK4, "41a814bdfcd9aa3c"},
      {DriveLayout::kAllWheelDrive, Differential::kLsd, Integrator::kSemiImplicitEuler,
       "d8ca7318811e4b82"},
  };
  for (const Case& c : cases) {
    VehicleParams p;
    p.layout = c.layout;
    p.differential = c.differential;
    p.lsd_preload = 0.05;
    const auto model = VehicleModel::create(Tier::L2_DoubleTrack, p, c.integrator);
    VehicleState with;
    with.vel_body.x = 3.0;
    VehicleState without = with;
    sim::TrajectoryHash h;
    StepDiagnostics d;
    for (int n = 0; n < 3500; ++n) {
      const DriveInput u = command_at(0.001 * n);
      model->step(with, u, 0.001, &d);
      model->step(without, u, 0.001, nullptr);
      ASSERT_EQ(0, std::memcmp(&with, &without, sizeof(VehicleState))) << "step " << n;
      absorb(h, with, d);
    }
    const std::string got = h.hex();
    EXPECT_EQ(got, c.hash) << static_cast<int>(c.layout) << " " << static_cast<int>(c.differential)
                           << " " << to_string(c.integrator);
  }
}

}  // namespace
}  // namespace korvo
