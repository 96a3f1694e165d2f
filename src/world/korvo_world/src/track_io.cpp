// Reading centre-line files: CSV as the public track collections write it,
// with commas or semicolons, a header row or none, and the encodings that
// turn up in practice.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string_view>

#include "korvo/world/track.hpp"
#include "source.hpp"

namespace korvo::world {
namespace {

// Both limits bound the memory one file can take. The row limit counts stored points, not blank or
// comment lines.
constexpr std::size_t kMaxRows = 10'000'000;
constexpr std::size_t kMaxLine = 4096;  // bytes

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Length of the UTF-8 sequence starting at s[i], 0 when it is not one.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The high bits of the first byte give the length: 0xc3 starts two bytes, 0xe2 three. A
  // continuation byte (0x80 to 0xbf) cannot start a sequence and gives 0.
  std::size_t len = b < 0x80           ? 1
                    : (b >> 5) == 0x6  ? 2
                    : (b >> 4) == 0xe  ? 3
                    : (b >> 3) == 0x1e ? 4
                                       : 0;
  // Tested before the loop below, which would otherwise read past the end of s. A Latin-1 0xe9
  // looks like a three-byte start and fails here or on its missing continuation bytes.
  if (len == 0 || i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return 0;
  }
  return len;
}

// Text fit for a message: valid UTF-8 kept, control characters and bytes
// that are not UTF-8 written as \xNN, at most `most` bytes of it.
std::string printable(std::string_view s, std::size_t most = 40) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    // Tested between whole characters and escapes, so neither is ever cut in half.
    if (out.size() >= most) {
      out += "...";
      break;
    }
    const std::size_t len = utf8_length(s, i);
    const auto b = static_cast<unsigned char>(s[i]);
    if (len == 0 || b < 0x20 || b == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", b);
      out += hex;
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

const char* const kColumns[4] = {"x_m", "y_m", "w_tr_right_m", "w_tr_left_m"};

// A row's fields split at `sep`, each trimmed.
std::size_t split(std::string_view text, char sep, std::string_view (&fields)[5]) {
  std::size_t count = 0, pos = 0;
  for (;;) {
    const std::size_t at = text.find(sep, pos);
    const std::string_view raw =
        trim(text.substr(pos, at == std::string_view::npos ? std::string_view::npos : at - pos));
    // Only the first five fields are stored but all are counted, so a caller sees that a row is
    // too long without the array overrunning. A trailing separator counts too: "1,2,3,4," gives 5.
    if (count < 5) fields[count] = raw;
    ++count;
    if (at == std::string_view::npos) return count;
    pos = at + 1;
  }
}

}  // namespace

Track::Rows Track::read_rows(std::istream& in, const std::string& source) {
  Rows rows;
  rows.source = printable(source, 4096);
  const Source where{rows.source, {}};
  // Never returns: the code after a call to fail relies on the line having passed that check.
  const auto fail = [&](std::size_t line, const std::string& why) {
    throw std::invalid_argument("korvo_world: " + where.name + ":" + std::to_string(line) + ": " +
                                why);
  };
  // Lines end at \n, \r\n or a lone \r.
  std::string buffer, line;
  std::size_t lineno = 0, pos = 0;
  bool first = true, at_eof = false;
  char sep = 0;  // ',' or ';', fixed by the first row
  bool header_seen = false;
  char chunk[65536];
  // Puts the next line, without its ending, into `line`, and returns false once the input is used
  // up. A last line with no ending is still delivered.
  const auto next_line = [&]() -> bool {
    for (;;) {
      const std::size_t end = buffer.find_first_of("\r\n", pos);
      // A \r that is the last byte in the buffer may be half of a \r\n split between two reads, so
      // it waits for more input or the end of the file. Taken at once, the \n would later count as
      // an extra empty line and shift every line number after it.
      if (end != std::string::npos && (buffer[end] == '\n' || end + 1 < buffer.size() || at_eof)) {
        line.assign(buffer, pos, end - pos);
        pos = end + 1;
        if (buffer[end] == '\r' && pos < buffer.size() && buffer[pos] == '\n') ++pos;
        return true;
      }
      if (at_eof) {
        if (pos >= buffer.size()) return false;
        line.assign(buffer, pos, std::string::npos);
        pos = buffer.size();
        return true;
      }
      // Without this, a file with no line ends would be read whole into memory. The line is not
      // counted yet, hence lineno + 1.
      if (buffer.size() - pos > kMaxLine) {
        fail(lineno + 1, "the line is longer than " + std::to_string(kMaxLine) + " bytes");
      }
      buffer.erase(0, pos);
      pos = 0;
      in.read(chunk, sizeof chunk);
      buffer.append(chunk, static_cast<std::size_t>(in.gcount()));
      // The loop goes round once more after this, so a waiting \r or an unfinished last line still
      // comes out.
      if (in.gcount() == 0) at_eof = true;
    }
  };
  while (next_line()) {
    ++lineno;
    // next_line only measures text whose end it has not found; a long line that lies complete in
    // the buffer is caught here.
    if (line.size() > kMaxLine)
      fail(lineno, "the line is longer than " + std::to_string(kMaxLine) + " bytes");
    std::string_view text = line;
    if (first) {
      first = false;
      // Removed before the header comparison, where the mark would keep the first field from
      // equalling "x_m".
      if (text.starts_with("\xef\xbb\xbf")) {
        text.remove_prefix(3);  // a UTF-8 byte-order mark
      } else if (text.starts_with("\xff\xfe") || text.starts_with("\xfe\xff")) {
        fail(1, "the file is UTF-16 (it starts with a UTF-16 byte-order mark): save it as UTF-8");
      }
    }
    // ASCII text in UTF-16 has a NUL in every character, so NULs before the first point suggest
    // that encoding even without a byte-order mark.
    if (text.find('\0') != std::string_view::npos) {
      fail(lineno, lineno == 1 || rows.points.empty()
                       ? "the line holds NUL bytes (is the file UTF-16? save it as UTF-8)"
                       : "the line holds a NUL byte");
    }
    text = trim(text);
    // Skipped lines have already been counted, so messages match the file. Comments are passed
    // over before the UTF-8 check and do not settle the separator.
    if (text.empty() || text.front() == '#') continue;
    for (std::size_t i = 0; i < text.size();) {
      const std::size_t len = utf8_length(text, i);
      if (len == 0) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned char>(text[i]));
        fail(lineno, std::string("not UTF-8 (byte ") + hex + " at column " + std::to_string(i + 1) +
                         "; is the file Latin-1? save it as UTF-8)");
      }
      i += len;
    }
    // A semicolon wins over commas, which are then decimal commas: "1,5;2,0;3,0;3,0" is four
    // fields, not five.
    if (sep == 0) sep = text.find(';') != std::string_view::npos ? ';' : ',';
    std::string_view fields[5];
    const std::size_t count = split(text, sep, fields);
    // Only the first row that is not blank or a comment may be a header, and its names must match
    // exactly. Any other first row is read as data, so a header with different names is reported
    // as not a number.
    if (!header_seen && rows.points.empty()) {
      header_seen = true;
      if (count == 4 && fields[0] == kColumns[0] && fields[1] == kColumns[1] &&
          fields[2] == kColumns[2] && fields[3] == kColumns[3]) {
        continue;
      }
    }
    if (count != 4) {
      fail(lineno, std::string("expected 4 fields (x_m, y_m, w_tr_right_m, w_tr_left_m), got ") +
                       (count > 4 ? std::string("more") : std::to_string(count)) +
                       (sep == ';' ? " (separated by semicolons)" : ""));
    }
    double v[4];
    for (std::size_t f = 0; f < 4; ++f) {
      std::string_view raw = fields[f];
      // Lives as long as raw, which may point into it until the number is parsed.
      std::string decimal;  // with a decimal comma made a point
      if (sep == ';' && raw.find(',') != std::string_view::npos) {
        decimal.assign(raw);
        for (char& ch : decimal) ch = ch == ',' ? '.' : ch;
        raw = decimal;
      }
      // from_chars takes no leading plus, so one is dropped. "+-5" and "++5" keep theirs and are
      // rejected.
      if (raw.size() > 1 && raw.front() == '+' && raw[1] != '-' && raw[1] != '+')
        raw.remove_prefix(1);
      const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v[f]);
      if (raw.empty() || ec != std::errc() || end != raw.data() + raw.size()) {
        // Out of range of a double (1e999) is a number, too large a one.
        if (ec == std::errc::result_out_of_range && end == raw.data() + raw.size()) {
          const std::size_t e = raw.find_first_of("eE");
          // from_chars leaves v[f] unset when out of range, so the exponent's sign picks the
          // value: 1e999 becomes infinity, -1e-999 becomes -0.0. An infinity is stored like other
          // values here.
          const bool tiny = e != std::string_view::npos && e + 1 < raw.size() && raw[e + 1] == '-';
          const double size = tiny ? 0.0 : HUGE_VAL;
          v[f] = raw.front() == '-' ? -size : size;
          continue;
        }
        fail(lineno, std::string(kColumns[f]) + " is not a number: '" + printable(fields[f]) + "'");
      }
    }
    // Checked before the push, so exactly kMaxRows points are accepted.
    if (rows.points.size() == kMaxRows) {
      fail(lineno, "too many points: at most " + std::to_string(kMaxRows));
    }
    rows.points.push_back(TrackPoint{v[0], v[1], v[2], v[3]});
    // Grows in step with points: lines[i] is the file line that points[i] came from.
    rows.lines.push_back(lineno);
  }
  // A failed read also ends the loop above, and would otherwise pass for a shorter track.
  if (in.bad())
    throw std::invalid_argument("korvo_world: " + where.name + ": the file cannot be read");
  if (rows.points.size() < 3) {
    throw std::invalid_argument("korvo_world: " + where.name + ":" +
                                std::to_string(lineno == 0 ? 1 : lineno) +
                                ": too few points: a closed centre line needs at least 3, got " +
                                std::to_string(rows.points.size()));
  }
  return rows;
}

Track::Rows Track::read_rows(const std::string& path) {
  // Binary mode leaves line endings as they are for read_rows to sort out.
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw std::invalid_argument("korvo_world: cannot open track file '" + printable(path, 4096) +
                                "'");
  return read_rows(in, path);
}

Track Track::parse(std::istream& in, const std::string& source, std::string name, double smooth,
                   const Interrupt& interrupt) {
  Rows rows = read_rows(in, source);
  std::string note;
  // Zero turns smoothing off and leaves no note.
  if (smooth != 0.0) {
    std::vector<TrackPoint> moved = smoothed(rows.points, smooth);
    double most = 0.0;
    // Pairs points by index, so smoothed must keep their order and return no more than it was
    // given. It has to run before rows.points is replaced.
    for (std::size_t i = 0; i < moved.size(); ++i) {
      most =
          std::fmax(most, std::hypot(moved[i].x - rows.points[i].x, moved[i].y - rows.points[i].y));
    }
    char text[160];
    std::snprintf(text, sizeof text,
                  "centre line smoothed over %.3g m: points moved by up to %.3g m", smooth, most);
    note = text;
    rows.points = std::move(moved);
  }
  // Smoothed points keep the line numbers of the rows they came from, and the source passed on is
  // the printable form.
  Track t(std::move(rows.points), std::move(name), rows.source, std::move(rows.lines), interrupt);
  // Goes ahead of any notes the new track already holds.
  if (!note.empty()) t.notes_.insert(t.notes_.begin(), note);
  return t;
}

Track Track::load(const std::string& path, std::string name, double smooth,
                  const Interrupt& interrupt) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw std::invalid_argument("korvo_world: cannot open track file '" + printable(path, 4096) +
                                "'");
  std::string stem = path;
  if (const auto slash = stem.find_last_of('/'); slash != std::string::npos)
    stem = stem.substr(slash + 1);
  // Only the last extension goes: "maps/oval.v2.csv" gives "oval.v2". A leading dot is not an
  // extension, so ".csv" stays whole.
  if (const auto dot_pos = stem.rfind('.'); dot_pos != std::string::npos && dot_pos > 0) {
    stem = stem.substr(0, dot_pos);
  }
  return parse(in, path, name.empty() ? stem : std::move(name), smooth, interrupt);
}

}  // namespace korvo::world
