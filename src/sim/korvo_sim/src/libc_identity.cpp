#include "korvo/sim/libc_identity.hpp"

#if defined(__GLIBC__)
#include <gnu/libc-version.h>
#endif

namespace korvo::sim {

// The library the process actually runs against, which may differ from the
// one it was built against.
LibcIdentity libc_identity() {
  LibcIdentity id;
#if defined(__GLIBC__)
  id.id = "glibc";
  id.version = gnu_get_libc_version();
#else
  // No runtime version query on other C libraries.
  id.id = "unknown";
#endif
  return id;
}

}  // namespace korvo::sim
