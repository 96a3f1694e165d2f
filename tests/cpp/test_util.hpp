#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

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

// The message of the exception of type E that f throws, or "<no exception>".
// An exception of another type propagates and fails the test.
template <class E, class F>
std::string message_of(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<no exception>";
}

}  // namespace korvo::test
