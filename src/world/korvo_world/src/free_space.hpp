#pragma once

// A centre line for a map that comes without one: the loop through its free
// space round the walls it encloses.

#include <string>
#include <vector>

#include "korvo/world/track.hpp"

namespace korvo::world::detail {

// The centre line of the free space of `grid`, in world coordinates, started
// and directed as `start` says, with each point's widths its distance to the
// nearest wall. Adds a line to `notes` saying how it was found. Throws
// std::invalid_argument "korvo_world: <source>: ..." when the free space
// holds no loop.
std::vector<TrackPoint> centre_line_from_free_space(const OccupancyGrid& grid,
                                                    const MapStart& start,
                                                    const std::string& source,
                                                    std::vector<std::string>& notes,
                                                    const Interrupt& interrupt);

}  // namespace korvo::world::detail
