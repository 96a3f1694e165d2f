#pragma once

#include <string>

namespace korvo::sim {

// The C library the process runs against, read at run time.
struct LibcIdentity {
  std::string id;       // "glibc" for the GNU C library
  std::string version;  // as the library reports it; empty where it reports none
};

LibcIdentity libc_identity();

}  // namespace korvo::sim
