#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvo::sim {

// One agent of a run.
struct AgentManifest {
  std::string name;           // the agent's name as it was added
  std::string tier;           // the tier's text, e.g. "L1_Bicycle"
  std::string params_digest;  // 16 hex digits over the agent's VehicleParams
  std::uint64_t seed = 0;     // the agent's random-stream seed
};

// What was simulated and what it was simulated with. Its hash is what two
// parties compare when they disagree about a result. A snapshot value: nothing
// links it back to the simulation it came from.
struct RunManifest {
  std::string korvo_core_version;
  std::string schema_version;
  double dt = 0.001;  // fixed step [s]
  std::uint64_t steps = 0;
  std::string integrator;  // "rk4", "semi_implicit_euler" or "unknown"
  std::uint64_t master_seed = 0;
  std::vector<AgentManifest> agents;  // in agent index order
  std::string compiler_id;
  std::string compiler_version;
  std::string cxx_flags;
  std::string build_type;
  std::string system_name;
  std::string system_processor;
  std::string git_sha;
  std::string libc_id;                               // the C library the process runs against
  std::string libc_version;                          // as that library reports it at run time
  std::vector<std::string> agent_trajectory_hashes;  // parallel to agents
  std::string trajectory_hash;
  bool ground_truth_enabled = true;

  // Overwrites korvo_core_version, the build identity and the C-library
  // fields; leaves every other field alone.
  void capture_build_info();

  // Digest of the setup, excluding the result. Two runs whose digests agree
  // should produce the same trajectory hash.
  std::string configuration_digest() const;

  // The JSON document, ending with a line feed.
  std::string to_json() const;

  // Writes to_json() to path, creating or truncating the file. False if the
  // file could not be written; never throws for an I/O failure.
  bool write(const std::string& path) const;
};

}  // namespace korvo::sim
