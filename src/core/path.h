// Lexical path helpers (no file-system access).
#pragma once

#include <string>
#include <string_view>

namespace kiln {

// The shortest lexical form: no empty or "." elements, ".." folded where
// possible (and dropped at the root), no trailing slash; "" becomes ".".
std::string cleanPath(std::string_view path);
// `a` and `b` joined with a slash, cleaned.
std::string joinPath(std::string_view a, std::string_view b);
// The directory part of a path, cleaned ("." when there is none).
std::string dirName(std::string_view path);

}  // namespace kiln
