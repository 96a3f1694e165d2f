#pragma once

// Contours of a two-valued field on a grid by marching squares, shared by
// the walls of a map and the centre line found in its free space.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "korvo/math.hpp"
#include "korvo/world/track.hpp"

namespace korvo::world::detail {

// The loops between the cells where in(i, j) holds and those where it does
// not, over cells i < w, j < h whose outermost ring must not hold (so that
// every loop closes). A loop keeps the holding cells on its left and takes
// its points from at(i0, j0, i1, j1): the point on the way from the centre
// of the holding cell (i0, j0) to the centre of its neighbour (i1, j1).
// Where two holding cells meet only at a corner they stay apart.
template <class In, class At>
std::vector<std::vector<Vec2>> contours(std::size_t w, std::size_t h, In&& in, At&& at,
                                        const Interrupt& interrupt) {
  // Square (i, j) has corners (i, j), (i + 1, j), (i + 1, j + 1), (i, j + 1);
  // its edges 0 to 3 run from corner k to corner k + 1 (bottom, right, top,
  // left). A contour enters across edge k when corner k holds and corner
  // k + 1 does not, and leaves across it the other way round.
  const std::size_t sw = w - 1, sh = h - 1;
  constexpr int kDi[4] = {0, 1, 1, 0}, kDj[4] = {0, 0, 1, 1};
  const auto corners = [&](std::size_t i, std::size_t j) {
    unsigned c = 0;
    for (int k = 0; k < 4; ++k) c |= static_cast<unsigned>(in(i + kDi[k], j + kDj[k]) ? 1 : 0) << k;
    return c;
  };
  const auto enters = [](unsigned c, int k) {
    return ((c >> k) & 1u) != 0 && ((c >> ((k + 1) % 4)) & 1u) == 0;
  };
  const auto leaves = [](unsigned c, int k) {
    return ((c >> k) & 1u) == 0 && ((c >> ((k + 1) % 4)) & 1u) != 0;
  };
  // Where a contour entering across edge k leaves: the one exit, or with two
  // (two holding corners facing across the square) the one beside corner k,
  // so that the holding corners stay apart.
  const auto exit_of = [&](unsigned c, int k) {
    const int beside = (k + 3) % 4;
    if (leaves(c, beside)) return beside;
    for (int e = 0; e < 4; ++e) {
      if (leaves(c, e)) return e;
    }
    return beside;
  };
  const auto point_on = [&](std::size_t i, std::size_t j, int k) {
    const int k1 = (k + 1) % 4;
    return at(i + kDi[k], j + kDj[k], i + kDi[k1], j + kDj[k1]);
  };
  std::vector<std::uint8_t> used(sw * sh, 0);  // entries already traced, a bit per edge
  std::vector<std::vector<Vec2>> loops;
  for (std::size_t j0 = 0; j0 < sh; ++j0) {
    if (interrupt && j0 % 256 == 0) interrupt();
    for (std::size_t i0 = 0; i0 < sw; ++i0) {
      const unsigned c0 = corners(i0, j0);
      if (c0 == 0 || c0 == 15) continue;
      for (int k0 = 0; k0 < 4; ++k0) {
        if (!enters(c0, k0) || ((used[j0 * sw + i0] >> k0) & 1u) != 0) continue;
        std::vector<Vec2> loop;
        std::size_t i = i0, j = j0;
        int k = k0;
        do {
          used[j * sw + i] |= static_cast<std::uint8_t>(1u << k);
          loop.push_back(point_on(i, j, k));
          const int e = exit_of(corners(i, j), k);
          switch (e) {
            case 0:
              --j;
              break;
            case 1:
              ++i;
              break;
            case 2:
              ++j;
              break;
            default:
              --i;
              break;
          }
          k = (e + 2) % 4;
        } while (i != i0 || j != j0 || k != k0);
        loops.push_back(std::move(loop));
      }
    }
  }
  return loops;
}

}  // namespace korvo::world::detail
