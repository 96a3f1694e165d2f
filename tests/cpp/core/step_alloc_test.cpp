#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "korvo/sim/simulation.hpp"
#include "korvo/vehicle_model.hpp"

// Counts every global allocation in this binary.
namespace {
std::atomic<long> g_allocations{0};
std::atomic<long> g_bytes{0};
}  // namespace

// Not inlined, so the compiler does not pair the malloc and free inside them
// with the operators at their call sites.
[[gnu::noinline]] void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  g_bytes.fetch_add(static_cast<long>(n), std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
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
      const long before = g_allocations.load();
      for (int k = 0; k < 5000; ++k) {
        model->step(s, DriveInput{(k % 100) * 0.004, 1.0}, 0.001, (k % 2) ? &d : nullptr);
      }
      EXPECT_EQ(g_allocations.load() - before, 0) << to_string(tier) << " " << to_string(i);
    }
  }
}

// Adding an agent costs the same whatever the fleet's size: the bytes
// allocated for a thousand agents added to a fleet of ten thousand are those
// for the first thousand, give or take one doubling of the per-agent arrays.
// Growing those arrays one element at a time would copy the whole fleet on
// every addition (O(n^2), about 150 MB here instead of a few).
TEST(AgentAllocation, AddingAnAgentCostsTheSameInALargeFleet) {
  sim::Simulation sim(sim::SimulationConfig{});
  const auto add = [&](int n) {
    const long before = g_bytes.load();
    for (int k = 0; k < n; ++k) sim.add_agent(sim::AgentSpec{});
    return g_bytes.load() - before;
  };
  const long first = add(1000);
  add(8000);
  const long later = add(1000);
  EXPECT_LT(later, 2 * first) << first << " bytes for the first thousand";
}

}  // namespace
}  // namespace korvo
