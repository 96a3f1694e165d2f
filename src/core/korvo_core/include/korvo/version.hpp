#pragma once

namespace korvo {

// Version of the core library; the extension module's __version__ and the
// korvo_core_version of every run manifest.
inline constexpr char kVersion[] = "0.2.0";

}  // namespace korvo
