// Files carried inside the executable by the build (cmake/embed.cmake).
#pragma once

#include <algorithm>
#include <span>
#include <string_view>

namespace kiln {

struct EmbeddedFile {
  std::string_view path;    // relative to where it was embedded from, '/'-separated
  std::string_view sha256;  // of the bytes: 64 lower-case hex digits
  const char* begin;
  const char* end;

  std::span<const char> bytes() const { return {begin, end}; }
};

// The file at `path` among `files` (sorted by path, as embed() lists them);
// nullptr when there is none.
inline const EmbeddedFile* findEmbedded(std::span<const EmbeddedFile> files, std::string_view path) {
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  return it != files.end() && it->path == path ? &*it : nullptr;
}

}  // namespace kiln
