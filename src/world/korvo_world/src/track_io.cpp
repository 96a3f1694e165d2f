#include "korvo/world/track.hpp"

#include <charconv>
#include <fstream>
#include <stdexcept>
#include <string_view>

namespace korvo::world {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

Track Track::parse(std::istream& in, const std::string& source, std::string name) {
  std::vector<TrackPoint> pts;
  std::vector<std::size_t> lines;
  std::string line;
  std::size_t lineno = 0;
  const char* columns[4] = {"x_m", "y_m", "w_tr_right_m", "w_tr_left_m"};
  while (std::getline(in, line)) {
    ++lineno;
    const std::string_view text = trim(line);
    if (text.empty() || text.front() == '#') continue;
    double v[4];
    std::size_t field = 0;
    std::size_t pos = 0;
    for (;;) {
      const std::size_t comma = text.find(',', pos);
      const std::string_view raw =
          trim(text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
      if (field == 4) {
        throw std::invalid_argument("korvo_world: " + source + ":" + std::to_string(lineno) +
                                    ": expected 4 fields (x_m, y_m, w_tr_right_m, w_tr_left_m), got more");
      }
      const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v[field]);
      if (raw.empty() || ec != std::errc() || end != raw.data() + raw.size()) {
        throw std::invalid_argument("korvo_world: " + source + ":" + std::to_string(lineno) + ": " +
                                    columns[field] + " is not a number: '" + std::string(raw) + "'");
      }
      ++field;
      if (comma == std::string_view::npos) break;
      pos = comma + 1;
    }
    if (field != 4) {
      throw std::invalid_argument("korvo_world: " + source + ":" + std::to_string(lineno) +
                                  ": expected 4 fields (x_m, y_m, w_tr_right_m, w_tr_left_m), got " +
                                  std::to_string(field));
    }
    pts.push_back(TrackPoint{v[0], v[1], v[2], v[3]});
    lines.push_back(lineno);
  }
  if (pts.size() < 3) lines.push_back(lineno == 0 ? 1 : lineno);
  if (pts.size() < 3) {
    throw std::invalid_argument("korvo_world: " + source + ":" + std::to_string(lines.back()) +
                                ": too few points: a closed centre line needs at least 3, got " +
                                std::to_string(pts.size()));
  }
  return Track(std::move(pts), std::move(name), source, std::move(lines));
}

Track Track::load(const std::string& path, std::string name) {
  std::ifstream in(path);
  if (!in) throw std::invalid_argument("korvo_world: cannot open track file '" + path + "'");
  std::string stem = path;
  if (const auto slash = stem.find_last_of('/'); slash != std::string::npos) stem = stem.substr(slash + 1);
  if (const auto dot_pos = stem.rfind('.'); dot_pos != std::string::npos && dot_pos > 0) {
    stem = stem.substr(0, dot_pos);
  }
  return parse(in, path, name.empty() ? stem : std::move(name));
}
}  // namespace korvo::world
