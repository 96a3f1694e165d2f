#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <type_traits>

#include "korvo/sim/hash.hpp"
#include "korvo/state.hpp"

namespace korvo::sim {
namespace {

static_assert(std::is_trivially_copyable_v<TrajectoryHash>);
static_assert(sizeof(TrajectoryHash) == 8);

TEST(TrajectoryHash, WorkedExamples) {
  struct Case {
    const char* what;
    std::function<void(TrajectoryHash&)> feed;
    const char* hex;
  };
  const Case cases[] = {
      {"no input", [](TrajectoryHash&) {}, "cbf29ce484222325"},
      {"text abc", [](TrajectoryHash& h) { h.update("abc"); }, "e71fa2190541574b"},
      {"string abc", [](TrajectoryHash& h) { h.update(std::string("abc")); }, "e71fa2190541574b"},
      {"1.0", [](TrajectoryHash& h) { h.update(1.0); }, "aab1693229ba1db8"},
      {"bits of 1.0", [](TrajectoryHash& h) { h.update_u64(0x3ff0000000000000ULL); },
       "aab1693229ba1db8"},
      {"+0.0", [](TrajectoryHash& h) { h.update(0.0); }, "a8c7f832281a39c5"},
      {"-0.0", [](TrajectoryHash& h) { h.update(-0.0); }, "a8c7f832281a39c5"},
      {"default-like state", [](TrajectoryHash& h) { h.update(VehicleState{}); },
       "39001cd93b6ec804"},
      // Texts run together: no length or separator.
      {"ab then c",
       [](TrajectoryHash& h) {
         h.update("ab");
         h.update(std::string("c"));
       },
       "e71fa2190541574b"},
      // Nothing after the first NUL counts, and an empty text counts nothing.
      {"embedded NUL",
       [](TrajectoryHash& h) {
         h.update(std::string("abc\0def", 7));
         h.update("");
         h.update(std::string("\0xyz", 4));
       },
       "e71fa2190541574b"},
  };
  for (const Case& c : cases) {
    TrajectoryHash h;
    c.feed(h);
    EXPECT_EQ(h.hex(), c.hex) << c.what;
  }
  EXPECT_EQ(TrajectoryHash{}.value(), 14695981039346656037ULL);
  EXPECT_EQ(hash_text("abc"), "e71fa2190541574b");
  EXPECT_EQ(hash_text(""), "cbf29ce484222325");
}

TEST(TrajectoryHash, NaNsHashAsTheirBitPatterns) {
  const double quiet = std::numeric_limits<double>::quiet_NaN();
  const double payload = std::bit_cast<double>(0x7ff8000000000001ULL);
  TrajectoryHash a;
  TrajectoryHash b;
  TrajectoryHash c;
  a.update(quiet);
  b.update(payload);
  c.update(-quiet);
  EXPECT_NE(a.value(), b.value());
  EXPECT_NE(a.value(), c.value());
  TrajectoryHash by_bits;
  by_bits.update_u64(std::bit_cast<std::uint64_t>(payload));
  EXPECT_EQ(b.value(), by_bits.value());
}

TEST(TrajectoryHash, HighBytesAreNotSignExtended) {
  TrajectoryHash h;
  h.update("\x80\xff");
  const std::uint64_t p = TrajectoryHash::kPrime;
  EXPECT_EQ(h.value(), (((TrajectoryHash::kOffsetBasis ^ 0x80) * p) ^ 0xff) * p);
}

// The state is hashed field by field in declaration order, which is also its
// memory order: 28 distinct doubles laid over the record must hash like the
// same doubles fed one by one.
TEST(TrajectoryHash, StateFieldsInDeclarationOrder) {
  std::array<double, 28> fields{};
  for (std::size_t k = 0; k < fields.size(); ++k) fields[k] = 1.0 + static_cast<double>(k);
  const auto s = std::bit_cast<VehicleState>(fields);
  ASSERT_EQ(s.alpha_lag[3], 28.0);
  TrajectoryHash whole;
  whole.update(s);
  TrajectoryHash one_by_one;
  for (double f : fields) one_by_one.update(f);
  EXPECT_EQ(whole.value(), one_by_one.value());

  // -0.0 anywhere in the state hashes like +0.0.
  VehicleState negative_zero = s;
  negative_zero.steer = -0.0;
  VehicleState positive_zero = s;
  positive_zero.steer = 0.0;
  TrajectoryHash n;
  TrajectoryHash p;
  n.update(negative_zero);
  p.update(positive_zero);
  EXPECT_EQ(n.value(), p.value());
}

// update_each gives every hash exactly what its own update(state) gives, for
// fleets that fill whole groups of lanes, part of one, or several plus a part;
// each hash starts from a state of its own and the states hold -0.0 and a NaN.
TEST(TrajectoryHash, UpdateEachEqualsOneUpdatePerHash) {
  constexpr std::size_t kMaxAgents = 2 * TrajectoryHash::kLanes + 3;
  std::array<VehicleState, kMaxAgents> states{};
  for (std::size_t i = 0; i < kMaxAgents; ++i) {
    std::array<double, 28> fields{};
    for (std::size_t k = 0; k < fields.size(); ++k) {
      fields[k] = 0.25 * static_cast<double>(k) - 1.5 * static_cast<double>(i);
    }
    fields[i % 28] = -0.0;
    fields[(i + 5) % 28] = std::numeric_limits<double>::quiet_NaN();
    states[i] = std::bit_cast<VehicleState>(fields);
  }
  for (std::size_t n = 0; n <= kMaxAgents; ++n) {
    SCOPED_TRACE(n);
    std::array<TrajectoryHash, kMaxAgents> expected{};
    std::array<TrajectoryHash, kMaxAgents> actual{};
    std::array<TrajectoryHash*, kMaxAgents> hashes{};
    std::array<const VehicleState*, kMaxAgents> state_ptrs{};
    for (std::size_t i = 0; i < n; ++i) {
      expected[i].update(std::to_string(i));
      actual[i].update(std::to_string(i));
      expected[i].update(states[i]);
      hashes[i] = &actual[i];
      state_ptrs[i] = &states[i];
    }
    TrajectoryHash::update_each(hashes.data(), state_ptrs.data(), n);
    for (std::size_t i = 0; i < kMaxAgents; ++i) {
      EXPECT_EQ(actual[i].value(), expected[i].value()) << "agent " << i;
    }
  }
}

// Always 16 digits, zero-padded, most significant first: the text parses back
// to value() for many hashes, some of them below 2^60.
TEST(TrajectoryHash, HexIsSixteenPaddedDigits) {
  int below_2_60 = 0;
  for (int k = 0; k < 200; ++k) {
    TrajectoryHash h;
    h.update(std::to_string(k));
    const std::string text = h.hex();
    ASSERT_EQ(text.size(), 16u);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
    EXPECT_EQ(std::stoull(text, nullptr, 16), h.value()) << text;
    if (h.value() < (1ULL << 60)) {
      ++below_2_60;
      EXPECT_EQ(text[0], '0') << text;
    }
  }
  EXPECT_GT(below_2_60, 0);
}

}  // namespace
}  // namespace korvo::sim
