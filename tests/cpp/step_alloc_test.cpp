/*
 * Replaces the global operator new with one that counts, then steps a vehicle model 5000 times per
 * tier and integrator and expects the count not to move.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "korvo/vehicle_model.hpp"

// Counts every global allocation in this binary.
namespace {
std::atomic<long> g_allocations{0};
}

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like a failed allocation here, so a request for
  // nothing becomes one byte.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace korvo {
namespace {

TEST(StepAllocation, StepsAllocateNothing) {
  for (Tier tier : {Tier::L0_Kinematic, Tier::L1_Bicycle, Tier::L2_DoubleTrack}) {
    for (Integrator i : {Integrator::kRK4, Integrator::kSemiImplicitEuler}) {
      auto model = VehicleModel::create(tier, VehicleParams{}, i);
      VehicleState s;
      s.vel_body.x = 3.0;
      StepDiagnostics d;
      // Read after the model is built, so its construction is not counted.
      const long before = g_allocations.load();
      for (int k = 0; k < 5000; ++k) {
        model->step(s, DriveInput{(k % 100) * 0.004, 1.0}, 0.001, (k % 2) ? &d : nullptr);
      }
      EXPECT_EQ(g_allocations.load() - before, 0) << to_string(tier) << " " << to_string(i);
    }
  }
}

}  // namespace
}  // namespace korvo
