// libFuzzer target over the track readers and the geometry built from them.
// The first byte chooses: even, the rest is a centre-line file, read as it
// is and smoothed; odd, the rest is a small occupancy grid (width and height
// from the next two bytes, then one bit a cell), whose walls and centre line
// are traced. What reads is then projected onto, scanned and tested for
// containment. std::invalid_argument is a refusal and fine; any other
// exception, a crash, a sanitizer report or a broken invariant is a finding.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "korvo/world/track.hpp"

namespace {

using korvo::world::MapStart;
using korvo::world::OccupancyGrid;
using korvo::world::ScanPattern;
using korvo::world::Track;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

// Queries every track must answer: the centre line lies on the surface, a
// centre point projects onto itself, ranges lie in [0, max_range].
void exercise(const Track& t) {
  const auto& p0 = t.points().front();
  check(t.contains(p0.x, p0.y), "the first centre point lies on the surface");
  const auto at = t.project(p0.x, p0.y);
  check(std::fabs(at.d) <= 1e-6 * (1.0 + std::fabs(p0.x) + std::fabs(p0.y)),
        "a centre point projects onto itself");
  const ScanPattern pattern(37, 1.5 * std::numbers::pi, 20.0);
  std::vector<double> out(pattern.beams());
  for (std::size_t i = 0; i < t.size(); i += 1 + t.size() / 8) {
    const auto& p = t.points()[i];
    t.lidar(p.x, p.y,
            t.heading_at(t.length() * static_cast<double>(i) / static_cast<double>(t.size())),
            pattern, {}, out);
    for (const double r : out) check(r >= 0.0 && r <= 20.0, "a range lies in [0, max_range]");
    t.crosses_edge(korvo::Vec2{p.x, p.y}, korvo::Vec2{p.x + 1.0, p.y + 0.5});
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  try {
    if (data[0] % 2 == 0) {
      std::istringstream in(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
      const double smooth = (data[0] % 8 == 0) ? 0.5 : 0.0;
      exercise(Track::parse(in, "fuzz.csv", "fuzz", smooth));
    } else if (size >= 3) {
      OccupancyGrid g;
      g.width = 2 + data[1] % 40;
      g.height = 2 + data[2] % 40;
      g.resolution = 0.1;
      g.origin_yaw = 0.1 * (data[0] / 2 % 8);
      g.free.resize(g.width * g.height);
      for (std::size_t k = 0; k < g.free.size(); ++k) {
        const std::size_t byte = 3 + k / 8;
        g.free[k] = byte < size ? (data[byte] >> (k % 8)) & 1u : 0;
      }
      MapStart start;
      start.x = 0.1 * static_cast<double>(g.width) / 2.0;
      start.y = 0.05;
      exercise(Track::from_map(g, {}, start, "fuzz", "fuzz.yaml"));
    }
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
