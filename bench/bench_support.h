// Small helpers shared by the benchmarks.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace kiln::bench {

// The program's arguments after its name, with "--short" taken out:
// `quick` tells whether it was there. A benchmark's short mode runs for
// seconds (the test command runs every one so); its figures are printed,
// not judged, and it fails only when the benchmark cannot run.
struct Arguments {
  std::vector<std::string> args;
  bool quick = false;
};
inline Arguments arguments(int argc, char** argv) {
  Arguments a;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--short") {
      a.quick = true;
    } else {
      a.args.emplace_back(argv[i]);
    }
  }
  return a;
}
// The kiln executable built beside the benchmark (bench/ and src/cli/ under
// one build directory).
inline std::string builtKiln(const char* argv0) {
  std::error_code ec;
  auto self = std::filesystem::weakly_canonical(std::filesystem::absolute(argv0), ec);
  return (self.parent_path().parent_path() / "src/cli/kiln").string();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A fresh directory under the system temporary directory, removed with
// everything in it at the end.
struct TempDir {
  std::string path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kiln-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace kiln::bench
