#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>

#include "korvo/state.hpp"

namespace korvo::sim {

// Running FNV-1a 64 over the bit patterns of doubles, 64-bit integers and
// texts. An exchange format: two parties compare the 16-digit texts to decide
// whether two runs diverged. Detects divergence; not cryptographic.
class TrajectoryHash {
 public:
  static constexpr std::uint64_t kOffsetBasis = 14695981039346656037ULL;  // 0xcbf29ce484222325
  static constexpr std::uint64_t kPrime = 1099511628211ULL;               // 0x100000001b3

  // One double; +0.0 and -0.0 hash alike, every other pattern (NaN payloads,
  // infinities, subnormals) as it is.
  void update(double v) {
    const std::uint64_t bits = (v == 0.0) ? 0 : std::bit_cast<std::uint64_t>(v);
    update_u64(bits);
  }

  // Eight bytes, least significant first, whatever the machine's byte order.
  void update_u64(std::uint64_t bits) {
    for (int shift = 0; shift < 64; shift += 8) byte(static_cast<std::uint8_t>(bits >> shift));
  }

  // The bytes before the terminating NUL; no length or separator. A null
  // pointer counts as an empty text.
  void update(const char* text) {
    if (text == nullptr) return;
    for (const char* p = text; *p != '\0'; ++p) byte(static_cast<unsigned char>(*p));
  }

  // The same bytes: the characters before the first NUL.
  void update(const std::string& text) { update(text.c_str()); }

  // The 28 doubles of the state in declaration order, 224 bytes.
  void update(const VehicleState& s) {
    TrajectoryHash* const self = this;
    const VehicleState* const state = &s;
    update_lanes<1>(&self, &state);
  }

  // Agents absorbed side by side by update_each.
  static constexpr std::size_t kLanes = 4;

  // hashes[i]->update(*states[i]) for every i < n, with the same results.
  // One state is a serial chain of 224 multiplications, each waiting for the
  // one before; the chains of different hashes are independent, so they are
  // run interleaved, kLanes at a time, and the processor overlaps them.
  static void update_each(TrajectoryHash* const* hashes, const VehicleState* const* states,
                          std::size_t n) {
    std::size_t i = 0;
    for (; i + kLanes <= n; i += kLanes) update_lanes<kLanes>(hashes + i, states + i);
    update_rest<kLanes - 1>(hashes + i, states + i, n - i);
  }

  std::uint64_t value() const { return state_; }

  // 16 lower-case hexadecimal digits, most significant first, zero-padded.
  std::string hex() const {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(16, '0');
    for (int i = 0; i < 16; ++i) out[i] = kDigits[(state_ >> (4 * (15 - i))) & 0xf];
    return out;
  }

 private:
  void byte(std::uint8_t b) { state_ = (state_ ^ b) * kPrime; }

  // The last n < N + 1 agents, in one group of n lanes.
  template <std::size_t N>
  static void update_rest(TrajectoryHash* const* hashes, const VehicleState* const* states,
                          std::size_t n) {
    if constexpr (N > 0) {
      if (n == N) {
        update_lanes<N>(hashes, states);
      } else {
        update_rest<N - 1>(hashes, states, n);
      }
    }
  }

  // N states into N hashes, byte by byte in the order of update(double) over
  // the state's doubles, the N chains advancing together.
  template <std::size_t N>
  static void update_lanes(TrajectoryHash* const* hashes, const VehicleState* const* states) {
    using Doubles = std::array<double, sizeof(VehicleState) / sizeof(double)>;
    Doubles words[N];
    std::uint64_t acc[N];
#pragma GCC unroll 8
    for (std::size_t j = 0; j < N; ++j) {
      words[j] = std::bit_cast<Doubles>(*states[j]);
      acc[j] = hashes[j]->state_;
    }
    for (std::size_t k = 0; k < words[0].size(); ++k) {
      std::uint64_t bits[N];
#pragma GCC unroll 8
      for (std::size_t j = 0; j < N; ++j) {
        // +0.0 and -0.0 alike, as update(double).
        bits[j] = (words[j][k] == 0.0) ? 0 : std::bit_cast<std::uint64_t>(words[j][k]);
      }
#pragma GCC unroll 8
      for (int shift = 0; shift < 64; shift += 8) {
#pragma GCC unroll 8
        for (std::size_t j = 0; j < N; ++j) {
          acc[j] = (acc[j] ^ static_cast<std::uint8_t>(bits[j] >> shift)) * kPrime;
        }
      }
    }
#pragma GCC unroll 8
    for (std::size_t j = 0; j < N; ++j) hashes[j]->state_ = acc[j];
  }

  std::uint64_t state_ = kOffsetBasis;
};

// hex() of a fresh hash after update(text).
inline std::string hash_text(const std::string& text) {
  TrajectoryHash h;
  h.update(text);
  return h.hex();
}

}  // namespace korvo::sim
