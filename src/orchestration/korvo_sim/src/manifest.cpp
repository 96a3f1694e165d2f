#include "korvo/sim/manifest.hpp"

#include <charconv>
#include <cstdio>
#include <fstream>

#include "build_info.hpp"
#include "korvo/sim/hash.hpp"
#include "korvo/sim/libc_identity.hpp"
#include "korvo/version.hpp"

namespace korvo::sim {
namespace {

// JSON string body: the two mandatory escapes, the three short ones, and
// \u00XX for every other control byte (JSON forbids them raw). Every other
// byte, UTF-8 sequences included, is copied as it is; an embedded NUL is
// written escaped rather than dropped.
std::string escape(const std::string& s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 8);
  for (const char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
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
        } else {
          out += ch;
        }
    }
  }
  return out;
}

std::string quote(const std::string& s) {
  return '"' + escape(s) + '"';
}

// "%.17g" with a period as decimal point whatever the process locale:
// std::to_chars with a precision formats as printf does in the "C" locale.
std::string number(double v) {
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

// Creates or truncates the file and writes the document. The stream is closed
// before the result is read, so a failure that only shows when the buffer is
// flushed (a full disk) is reported too. A path with an embedded NUL names no
// file; it is refused rather than cut short at the NUL.
bool RunManifest::write(const std::string& path) const {
  if (path.find('\0') != std::string::npos) return false;
  const std::string text = to_json();
  std::ofstream file(path, std::ios::out | std::ios::binary | std::ios::trunc);
  if (!file.is_open()) return false;
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
  file.close();
  return !file.fail();
}

}  // namespace korvo::sim
