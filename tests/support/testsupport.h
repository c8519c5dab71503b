// Helpers shared by the tests: temporary directories that clean up after
// themselves, and running the real kiln executable.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kiln::test {

// A fresh directory under the system temporary directory, removed (with
// everything in it) when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct RunResult {
  int status = -1;  // exit status, or -1 when killed by a signal
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs the built kiln executable with `args` and the extra environment
// entries (KEY=VALUE); standard input is /dev/null.
RunResult runKiln(const std::vector<std::string>& args, const std::vector<std::string>& env = {});

// For a child a test forks before it execs a program: the child is killed
// when the test process ends, even by a crash that runs no destructor, so
// no daemon or console of a failed test is left running. `parent` is the
// test's PID, taken before the fork.
void endWithParent(int parent);

// Sets the process umask for the object's lifetime (tests of file modes
// use a permissive one, such as 0, to show modes do not depend on it), and
// the file-mode bits of a path.
class ScopedUmask {
 public:
  explicit ScopedUmask(unsigned mask);
  ~ScopedUmask();
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  unsigned saved_;
};
// The permission bits (mode & 0777) of `path`, not following a final
// symbolic link; -1 when it cannot be read.
int fileMode(const std::string& path);

// A TCP (and UDP) port on 127.0.0.1 that was free a moment ago; 0 when
// none was found.
uint16_t freeLoopbackPort();
// A TCP socket listening on 127.0.0.1 at a port of its own (written to
// `port`); -1 when it could not be made. The caller closes it.
int listenOnLoopback(uint16_t& port, int backlog = 4);

// Writes `data` to `path` (plain, non-atomic; for fixtures).
void writeText(const std::string& path, const std::string& data);
std::string readText(const std::string& path);

}  // namespace kiln::test
