#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <type_traits>

#include "korvo/sim/rng.hpp"
#include "test_util.hpp"

namespace korvo::sim {
namespace {

using test::bits;

constexpr std::uint64_t kIncrement = 0x9e3779b97f4a7c15ULL;

// Inverse of x ^ (x >> shift) on 64 bits.
std::uint64_t unxorshift(std::uint64_t y, int shift) {
  std::uint64_t x = y;
  for (int k = 0; k < 64 / shift + 1; ++k) x = y ^ (x >> shift);
  return x;
}

// Inverse of an odd multiplier modulo 2^64 (Newton iteration; each round
// doubles the correct low bits).
std::uint64_t inverse(std::uint64_t c) {
  std::uint64_t x = c;
  for (int k = 0; k < 6; ++k) x *= 2 - c * x;
  return x;
}

// A seed whose first next_u64() is exactly `output`: undoes the mixing, then
// the counter increment.
std::uint64_t seed_for_first_output(std::uint64_t output) {
  std::uint64_t z = unxorshift(output, 31);
  z *= inverse(0x94d049bb133111ebULL);
  z = unxorshift(z, 27);
  z *= inverse(0xbf58476d1ce4e5b9ULL);
  z = unxorshift(z, 30);
  return z - kIncrement;
}

static_assert(std::is_trivially_copyable_v<Rng>);

TEST(Rng, RawOutputsOfKnownSeeds) {
  Rng zero(0);
  EXPECT_EQ(zero.next_u64(), 0xe220a8397b1dcdafULL);
  EXPECT_EQ(zero.next_u64(), 0x6e789e6aa1b965f4ULL);
  EXPECT_EQ(zero.state(), 2 * kIncrement);

  EXPECT_EQ(Rng(42).next_u64(), 0xbdd732262feb6e95ULL);

  // The counter wraps modulo 2^64.
  Rng top(0xffffffffffffffffULL);
  top.next_u64();
  EXPECT_EQ(top.state(), 0x9e3779b97f4a7c14ULL);
}

TEST(Rng, UniformAndNormalOfSeedZero) {
  EXPECT_EQ(bits(Rng(0).uniform()), bits(0.8833108082136426));

  Rng r(0);
  EXPECT_EQ(bits(r.normal()), bits(0.9845279121083984));
  // The second variate of the pair comes from the cache, without a draw.
  EXPECT_EQ(bits(r.normal()), bits(-0.17586928586197706));
  // One attempt, accepted: exactly two increments.
  EXPECT_EQ(r.state(), 0x3c6ef372fe94f82aULL);
}

TEST(Rng, UniformEndsAndSpan) {
  // Top 53 bits all ones: the largest value, one ulp of 2^-53 below 1.
  const std::uint64_t all_ones = seed_for_first_output(0xffffffffffffffffULL);
  ASSERT_EQ(Rng(all_ones).next_u64(), 0xffffffffffffffffULL);
  EXPECT_EQ(Rng(all_ones).uniform(), 1.0 - 0x1.0p-53);
  // Top 53 bits zero: exactly 0.0.
  const std::uint64_t low_bits = seed_for_first_output(0x7ffULL);
  ASSERT_EQ(Rng(low_bits).next_u64(), 0x7ffULL);
  EXPECT_EQ(bits(Rng(low_bits).uniform()), bits(0.0));

  // lo + u * span with lo above hi: the result lies in (hi, lo].
  EXPECT_EQ(Rng(low_bits).uniform(3.0, 1.0), 3.0);
  EXPECT_EQ(Rng(all_ones).uniform(3.0, 1.0), 1.0 + 0x1.0p-52);
  EXPECT_EQ(Rng(all_ones).uniform(2.0, 2.0), 2.0);
  // One draw per uniform, whatever the bounds.
  Rng r(7);
  r.uniform(-1.0, 1.0);
  EXPECT_EQ(r.state(), 7 + kIncrement);
}

TEST(Rng, NormalSpareIsSharedAndSurvivesOtherDraws) {
  Rng reference(0);
  const double first = reference.normal();
  const double second = reference.normal();

  // A uniform draw between the two variates takes one draw and leaves the
  // spare in place.
  Rng r(0);
  EXPECT_EQ(bits(r.normal()), bits(first));
  const std::uint64_t after_pair = r.state();
  r.uniform();
  r.next_u64();
  EXPECT_EQ(r.state(), after_pair + 2 * kIncrement);
  EXPECT_EQ(bits(r.normal()), bits(second));

  // normal(mean, stddev) finishes a pair that normal() started, and the
  // other way round: stddev * z + mean.
  Rng a(0);
  a.normal();
  EXPECT_EQ(bits(a.normal(10.0, -2.0)), bits(-2.0 * second + 10.0));
  Rng b(0);
  EXPECT_EQ(bits(b.normal(0.0, 1.0)), bits(first));
  EXPECT_EQ(bits(b.normal()), bits(second));
}

TEST(Rng, CopyCarriesTheSpareButStateDoesNot) {
  Rng with_spare(0);
  with_spare.normal();
  // Same counter, no spare.
  Rng without_spare(with_spare.state());
  ASSERT_EQ(with_spare.state(), without_spare.state());
  EXPECT_NE(bits(with_spare.normal()), bits(without_spare.normal()));

  // A copy continues independently, cached spare included.
  Rng original(5);
  original.normal();
  Rng copy = original;
  const double from_copy = copy.normal();
  EXPECT_EQ(bits(original.normal()), bits(from_copy));
  EXPECT_EQ(original.state(), copy.state());
}

TEST(Rng, DerivedSeedIsOutputNumberIndexPlusOne) {
  EXPECT_EQ(derive_seed(0, 0), 0xe220a8397b1dcdafULL);
  EXPECT_EQ(derive_seed(0, 1), 0x6e789e6aa1b965f4ULL);
  EXPECT_EQ(derive_seed(20260801, 0), 0xe1fc8b667b4cd66dULL);
  EXPECT_EQ(derive_seed(20260801, 0), 16284043624936429165ULL);

  for (const std::uint64_t master : {0ULL, 42ULL, 20260801ULL, 0xffffffffffffffffULL}) {
    Rng stream(master);
    for (std::uint64_t index = 0; index < 5; ++index) {
      EXPECT_EQ(derive_seed(master, index), stream.next_u64()) << master << " " << index;
    }
  }
}

}  // namespace
}  // namespace korvo::sim
