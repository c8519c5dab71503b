/*
 * Normalises '/'-separated paths purely as text, with cleanPath as the last step of the other two
 * functions; symbolic links are not followed, so folding ".." can name a different file.
 */
#include "core/path.h"

#include <vector>

namespace kiln {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." that stayed is not folded by the next one: "a/../../b" gives "../b", while "/../a"
      // gives "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// The directory part of a path, cleaned ("." when there is none).
std::string dirName(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that "/a" gives "/" and not ".".
  return cleanPath(path.substr(0, slash + 1));
}

std::string joinPath(std::string_view a, std::string_view b) {
  // Joining an empty `a` would turn "b" into "/b".
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  return cleanPath(std::string(a) + "/" + std::string(b));
}

}  // namespace kiln
