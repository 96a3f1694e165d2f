#include "korvo/sim/manifest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "build_info.hpp"
#include "korvo/sim/hash.hpp"
#include "korvo/sim/libc_identity.hpp"
#include "korvo/version.hpp"

namespace korvo::sim {
namespace {

// Length of the well-formed UTF-8 sequence that starts at s[i], or 0 when
// the bytes there are not one (a stray continuation byte, an overlong form, a
// surrogate, a code point above U+10FFFF, or a sequence cut short).
std::size_t utf8_length(const std::string& s, std::size_t i) {
  const auto at = [&](std::size_t k) -> unsigned {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
  };
  const auto cont = [&](std::size_t k, unsigned lo, unsigned hi) {
    const unsigned b = at(k);
    return b >= lo && b <= hi;
  };
  const unsigned b0 = at(0);
  if (b0 < 0x80) return 1;
  if (b0 >= 0xc2 && b0 <= 0xdf) return cont(1, 0x80, 0xbf) ? 2 : 0;
  if (b0 >= 0xe0 && b0 <= 0xef) {
    const unsigned lo = b0 == 0xe0 ? 0xa0 : 0x80;
    const unsigned hi = b0 == 0xed ? 0x9f : 0xbf;
    return cont(1, lo, hi) && cont(2, 0x80, 0xbf) ? 3 : 0;
  }
  if (b0 >= 0xf0 && b0 <= 0xf4) {
    const unsigned lo = b0 == 0xf0 ? 0x90 : 0x80;
    const unsigned hi = b0 == 0xf4 ? 0x8f : 0xbf;
    return cont(1, lo, hi) && cont(2, 0x80, 0xbf) && cont(3, 0x80, 0xbf) ? 4 : 0;
  }
  return 0;
}

// JSON string body: the two mandatory escapes, the three short ones, and
// \u00XX for every other control byte (JSON forbids them raw). Well-formed
// UTF-8 sequences are copied as they are. A byte that is not part of one (a
// name given as bytes in another encoding) is written as the escape \udcXX,
// XX its value: the lone surrogate by which Python's "surrogateescape" error
// handler represents that byte, and the way the module shows such a name. So
// the document is always valid UTF-8 (the escape is ASCII), reads back to the
// same str as the name in the Python API, and name.encode("utf-8",
// "surrogateescape") recovers the bytes. An embedded NUL is written escaped
// rather than dropped.
std::string escape(const std::string& s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    switch (b) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (b < 0x20) {
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xf];
        } else if (b < 0x80) {
          out += static_cast<char>(b);
        } else if (const std::size_t n = utf8_length(s, i); n != 0) {
          out.append(s, i, n);
          i += n;
          continue;
        } else {
          out += "\\udc";
          out += kHex[b >> 4];
          out += kHex[b & 0xf];
        }
    }
    ++i;
  }
  return out;
}

std::string quote(const std::string& s) {
  return '"' + escape(s) + '"';
}

// "%.17g" with a period as decimal point whatever the process locale:
// std::to_chars with a precision formats as printf does in the "C" locale.
// A value that is not finite has no JSON number; it is written as null so
// that the document stays readable by every JSON reader.
std::string number(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  const auto result = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 17);
  return std::string(buf, result.ptr);
}

std::string number(std::uint64_t v) {
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(v));
  return std::string(buf, static_cast<std::size_t>(n));
}

// Appends one line: indentation, key, value, an optional comma, a line feed.
void entry(std::string& out, int indent, const char* key, const std::string& value, bool comma) {
  out.append(static_cast<std::size_t>(indent), ' ');
  out += '"';
  out += key;
  out += "\": ";
  out += value;
  if (comma) out += ',';
  out += '\n';
}

void line(std::string& out, int indent, const char* text) {
  out.append(static_cast<std::size_t>(indent), ' ');
  out += text;
  out += '\n';
}

}  // namespace

void RunManifest::capture_build_info() {
  korvo_core_version = kVersion;
  compiler_id = build_info::kCompilerId;
  compiler_version = build_info::kCompilerVersion;
  cxx_flags = build_info::kCxxFlags;
  build_type = build_info::kBuildType;
  system_name = build_info::kSystemName;
  system_processor = build_info::kSystemProcessor;
  git_sha = build_info::kGitSha;
  const LibcIdentity libc = libc_identity();
  libc_id = libc.id;
  libc_version = libc.version;
}

// Texts run together without separators or lengths; the result fields
// (steps, hashes, ground_truth_enabled) stay out.
std::string RunManifest::configuration_digest() const {
  TrajectoryHash h;
  h.update(korvo_core_version);
  h.update(schema_version);
  h.update(dt);
  h.update(integrator);
  h.update_u64(master_seed);
  for (const AgentManifest& a : agents) {
    h.update(a.name);
    h.update(a.tier);
    h.update(a.params_digest);
    h.update_u64(a.seed);
  }
  for (const std::string* text :
       {&compiler_id, &compiler_version, &cxx_flags, &build_type, &system_name, &system_processor,
        &git_sha, &libc_id, &libc_version}) {
    h.update(*text);
  }
  return h.hex();
}

std::string RunManifest::to_json() const {
  std::string out;
  out.reserve(1536 + 256 * agents.size());
  line(out, 0, "{");
  entry(out, 2, "korvo_core_version", quote(korvo_core_version), true);
  entry(out, 2, "schema_version", quote(schema_version), true);
  entry(out, 2, "configuration_digest", quote(configuration_digest()), true);

  line(out, 2, "\"run\": {");
  entry(out, 4, "dt", number(dt), true);
  entry(out, 4, "steps", number(steps), true);
  entry(out, 4, "duration", number(static_cast<double>(steps) * dt), true);
  entry(out, 4, "integrator", quote(integrator), true);
  entry(out, 4, "master_seed", number(master_seed), true);
  entry(out, 4, "ground_truth_enabled", ground_truth_enabled ? "true" : "false", false);
  line(out, 2, "},");

  // A hash sequence shorter than the agents leaves the missing ones empty;
  // surplus hashes are not written.
  line(out, 2, "\"agents\": [");
  for (std::size_t i = 0; i < agents.size(); ++i) {
    const AgentManifest& a = agents[i];
    line(out, 4, "{");
    entry(out, 6, "name", quote(a.name), true);
    entry(out, 6, "tier", quote(a.tier), true);
    entry(out, 6, "params_digest", quote(a.params_digest), true);
    entry(out, 6, "seed", number(a.seed), true);
    const std::string hash = i < agent_trajectory_hashes.size() ? agent_trajectory_hashes[i] : "";
    entry(out, 6, "trajectory_hash", quote(hash), false);
    line(out, 4, i + 1 < agents.size() ? "}," : "}");
  }
  line(out, 2, "],");

  line(out, 2, "\"build\": {");
  entry(out, 4, "compiler_id", quote(compiler_id), true);
  entry(out, 4, "compiler_version", quote(compiler_version), true);
  entry(out, 4, "cxx_flags", quote(cxx_flags), true);
  entry(out, 4, "build_type", quote(build_type), true);
  entry(out, 4, "system_name", quote(system_name), true);
  entry(out, 4, "system_processor", quote(system_processor), true);
  entry(out, 4, "git_sha", quote(git_sha), true);
  entry(out, 4, "libc_id", quote(libc_id), true);
  entry(out, 4, "libc_version", quote(libc_version), false);
  line(out, 2, "},");

  line(out, 2, "\"determinism\": {");
  entry(out, 4, "within_build", quote("bit-identical for the same binary on the same C library"),
        true);
  entry(out, 4, "across_platforms", quote("not guaranteed; conformance is to a stated tolerance"),
        false);
  line(out, 2, "},");

  entry(out, 2, "trajectory_hash", quote(trajectory_hash), false);
  line(out, 0, "}");
  return out;
}

namespace {

// Writes all of text to fd, resuming after partial writes and signals.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A temporary file next to path, created exclusively (so no other file is
// ever opened by mistake) with the mode an ordinary create would give it.
// Returns its descriptor and name, or -1.
int create_temporary(const std::string& path, std::string& name) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

// Never leaves a partial document behind: the text goes to a temporary file
// in the same directory, which is flushed to disk and then renamed over the
// target in one step. On any failure the temporary is removed and an existing
// file at path is left as it was. A path that names something other than a
// regular file (a FIFO would block the writer forever, a device would take
// the text) is refused before anything is opened, as is a path with an
// embedded NUL, which names no file. A symbolic link is followed: the file it
// points to is replaced, the link stays.
bool RunManifest::write(const std::string& path) const {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  std::string target = path;
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists) {
    if (!S_ISREG(st.st_mode)) return false;
    struct stat link {};
    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      char* resolved = ::realpath(path.c_str(), nullptr);
      if (resolved == nullptr) return false;
      target = resolved;
      std::free(resolved);
    }
  } else if (errno != ENOENT) {
    return false;
  }

  const std::string text = to_json();
  std::string temporary;
  const int fd = create_temporary(target, temporary);
  if (fd < 0) return false;
  // An existing file keeps its permissions.
  bool ok = !exists || ::fchmod(fd, st.st_mode & 07777) == 0;
  ok = ok && write_all(fd, text) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  ok = ok && ::rename(temporary.c_str(), target.c_str()) == 0;
  if (!ok) {
    ::unlink(temporary.c_str());
    return false;
  }
  // Make the rename itself durable; the document is complete either way.
  const std::size_t slash = target.rfind('/');
  const std::string directory =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
  const int dir_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return true;
}

}  // namespace korvo::sim
