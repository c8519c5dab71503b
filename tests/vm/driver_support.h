// Helpers for the Driver tests: finding and killing the processes a test
// started (recognised by the test's own temporary directory in their
// command line), and small file checks.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace kiln::vm::testing {

inline std::string cmdline(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// True for a process that exists and is not a zombie.
inline bool runningNotZombie(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// PIDs of live processes whose command line holds `needle`.
inline std::vector<pid_t> processesWith(const std::string& needle) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == ::getpid()) continue;
    if (cmdline(pid).find(needle) != std::string::npos && runningNotZombie(pid)) out.push_back(pid);
  }
  return out;
}

// Kills, on destruction, every process whose command line mentions the
// test's directory, so a failing test never leaves a QEMU behind.
class ProcessGuard {
 public:
  explicit ProcessGuard(std::string needle) : needle_(std::move(needle)) {}
  // Also kill the process a VM's PID files name (when its identity matches).
  void watchPIDFile(std::string pidFile) { pidFiles_.push_back(std::move(pidFile)); }
  ProcessGuard(const ProcessGuard&) = delete;
  ProcessGuard& operator=(const ProcessGuard&) = delete;
  ~ProcessGuard() { killAll(); }

  void killAll() {
    for (const auto& pidFile : pidFiles_) {
      std::ifstream p(pidFile), i(pidFile + ".identity");
      pid_t pid = 0;
      std::string identity;
      if (!(p >> pid) || !std::getline(i, identity) || pid <= 0) continue;
      auto current = platform::processIdentity(pid);
      if (current && *current == identity) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
    for (int round = 0; round < 50; ++round) {
      auto pids = processesWith(needle_);
      if (pids.empty()) return;
      for (pid_t pid : pids) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, WNOHANG);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

 private:
  std::string needle_;
  std::vector<std::string> pidFiles_;
};

inline bool exists(const std::string& path) { return std::filesystem::exists(path); }

}  // namespace kiln::vm::testing
