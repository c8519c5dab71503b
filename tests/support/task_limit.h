// A pids cgroup of its own for a process: at most `max` tasks (threads
// included), so a test can show what a process does when it cannot start
// another thread. Made when the machine lets this process make one (cgroup
// v1's pids hierarchy, or cgroup v2 with the pids controller); removed at
// the end.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace kiln::test {

class TaskLimit {
 public:
  TaskLimit(pid_t pid, size_t max) {
    for (const char* root : {"/sys/fs/cgroup/pids", "/sys/fs/cgroup"}) {
      std::string dir = std::string(root) + "/kiln-test-" + std::to_string(::getpid()) + "-" + std::to_string(pid);
      std::error_code ec;
      if (!std::filesystem::create_directory(dir, ec) || ec) continue;
      if (write(dir + "/pids.max", std::to_string(max)) && write(dir + "/cgroup.procs", std::to_string(pid))) {
        dir_ = dir;
        return;
      }
      std::filesystem::remove(dir, ec);
    }
  }
  ~TaskLimit() {
    if (dir_.empty()) return;
    // Only a group whose processes are gone can be removed.
    std::error_code ec;
    std::filesystem::remove(dir_, ec);
  }
  bool applied() const { return !dir_.empty(); }
  // Task creations the limit refused so far.
  long refusals() const {
    std::ifstream in(dir_ + "/pids.events");
    std::string key;
    long n = 0;
    in >> key >> n;
    return n;
  }

 private:
  static bool write(const std::string& path, const std::string& value) {
    std::ofstream out(path);
    out << value;
    out.flush();
    return static_cast<bool>(out);
  }
  std::string dir_;
};

}  // namespace kiln::test
