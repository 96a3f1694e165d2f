#pragma once

#include <cmath>
#include <cstdint>

namespace korvo::sim {

namespace detail {

// SplitMix64 output mixing of one 64-bit value (all arithmetic modulo 2^64).
inline std::uint64_t mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// SplitMix64 counter increment (the golden-ratio constant).
inline constexpr std::uint64_t kIncrement = 0x9e3779b97f4a7c15ULL;

}  // namespace detail

// SplitMix64 with a uniform and a polar normal draw on top. Written out rather
// than taken from <random>, whose distributions are not specified to agree
// across implementations. Trivially copyable: a copy continues the same stream
// independently, cached spare included.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}

  // Next raw 64-bit output: the advanced counter, mixed.
  std::uint64_t next_u64() {
    state_ += detail::kIncrement;
    return detail::mix(state_);
  }

  // A multiple of 2^-53 in [0, 1) from the top 53 bits of one draw.
  double uniform() {
    const std::uint64_t k = next_u64() >> 11;
    return static_cast<double>(k) * 0x1.0p-53;
  }

  // lo + u (hi - lo); lo and hi need not be ordered.
  double uniform(double lo, double hi) {
    const double span = hi - lo;
    const double u = uniform();
    return lo + u * span;
  }

  // Standard normal variate by Marsaglia's polar method. Each accepted pair
  // gives two variates; the second is cached and returned by the next call
  // without consuming a draw.
  double normal() {
    if (has_spare_) {
      has_spare_ = false;
      return spare_;
    }
    double u = 0.0;
    double v = 0.0;
    double s = 0.0;
    do {
      u = uniform() * 2.0 - 1.0;
      v = uniform() * 2.0 - 1.0;
      s = u * u + v * v;
    } while (!(s < 1.0 && s != 0.0));
    const double factor = std::sqrt((std::log(s) * -2.0) / s);
    spare_ = v * factor;
    has_spare_ = true;
    return u * factor;
  }

  // stddev * z + mean, sharing the cached spare with normal().
  double normal(double mean, double stddev) {
    const double z = normal();
    return stddev * z + mean;
  }

  // The counter alone; the cached spare is not part of it.
  std::uint64_t state() const { return state_; }

 private:
  std::uint64_t state_;
  double spare_ = 0.0;
  bool has_spare_ = false;
};

// Seed of stream stream_index: output number stream_index + 1 of a stream
// seeded with master_seed. Mixed rather than added, so adjacent agents do not
// get correlated streams.
inline std::uint64_t derive_seed(std::uint64_t master_seed, std::uint64_t stream_index) {
  return detail::mix(master_seed + (stream_index + 1) * detail::kIncrement);
}

}  // namespace korvo::sim
