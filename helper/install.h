// The frame switch helper carried inside the executable, and its
// installation beside an executable.
#pragma once

#include <span>
#include <string>

#include "core/embedded.h"
#include "core/error.h"

namespace kiln::helper {

// The helper's installed name, and its resource path among the embedded files.
inline constexpr std::string_view kHelperName = "kiln-net-helper";
inline constexpr std::string_view kHelperResource = "assets/kiln-net-helper";

// The files this build embeds (the helper, when it was built).
std::span<const EmbeddedFile> embeddedFiles();

// Installs the embedded helper at `dest`. A destination that already holds
// the same bytes (same SHA-256) is left untouched; otherwise the directory
// is created (0755) and the file replaced atomically with mode 0755 (a
// ".kiln-net-helper-*" temporary file renamed over it; none is left
// behind on failure). Without an embedded helper: "this kiln build has no
// embedded kiln-net-helper; build with task build".
Status Install(const std::string& dest);

// Install, taking the helper from `files` instead of this build's.
Status InstallFrom(std::span<const EmbeddedFile> files, const std::string& dest);

}  // namespace kiln::helper
