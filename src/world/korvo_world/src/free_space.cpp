#include "free_space.hpp"

#include <stdexcept>

namespace korvo::world::detail {

std::vector<TrackPoint> centre_line_from_free_space(const OccupancyGrid&, const MapStart&,
                                                    const std::string& source,
                                                    std::vector<std::string>&, const Interrupt&) {
  throw std::invalid_argument("korvo_world: " + source + ": not yet");
}

}  // namespace korvo::world::detail
