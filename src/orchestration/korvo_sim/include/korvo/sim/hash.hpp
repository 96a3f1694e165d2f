#pragma once

#include <bit>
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
    update(s.pos.x);
    update(s.pos.y);
    update(s.pos.z);
    update(s.yaw);
    update(s.pitch);
    update(s.roll);
    update(s.vel_body.x);
    update(s.vel_body.y);
    update(s.vel_body.z);
    update(s.rates.x);
    update(s.rates.y);
    update(s.rates.z);
    for (double w : s.omega_w) update(w);
    update(s.steer);
    update(s.steer_rate);
    update(s.soc);
    update(s.pack_v);
    for (double f : s.Fz) update(f);
    for (double a : s.alpha_lag) update(a);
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

  std::uint64_t state_ = kOffsetBasis;
};

// hex() of a fresh hash after update(text).
inline std::string hash_text(const std::string& text) {
  TrajectoryHash h;
  h.update(text);
  return h.hex();
}

}  // namespace korvo::sim
