#pragma once

// Where a track's rows came from, for error messages that name the file and
// the line.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "korvo/world/track.hpp"

namespace korvo::world {

struct Track::Source {
  std::string name;                // the file, or "points"
  std::vector<std::size_t> lines;  // line of each row; row + 1 where missing

  std::size_t line_of(std::size_t row) const { return row < lines.size() ? lines[row] : row + 1; }
  // "korvo_world: <name>:<line>: <why>"
  [[noreturn]] void fail(std::size_t row, const std::string& why) const {
    throw std::invalid_argument("korvo_world: " + name + ":" + std::to_string(line_of(row)) + ": " +
                                why);
  }
  // "korvo_world: <name>: <why>"
  [[noreturn]] void fail(const std::string& why) const {
    throw std::invalid_argument("korvo_world: " + name + ": " + why);
  }
};

}  // namespace korvo::world
