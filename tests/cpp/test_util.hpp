#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "korvo/state.hpp"

namespace korvo::test {

inline std::uint64_t bits(double v) {
  return std::bit_cast<std::uint64_t>(v);
}

// Bit-for-bit equality of two states (so -0.0 differs from 0.0 and a NaN equals
// itself).
inline bool same_bits(const VehicleState& a, const VehicleState& b) {
  return std::memcmp(&a, &b, sizeof(VehicleState)) == 0;
}

}  // namespace korvo::test
