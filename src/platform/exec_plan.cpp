#include "platform/exec_plan.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

extern char** environ;

namespace kiln::platform {

namespace {

constexpr const char* kShell = "/bin/sh";

// The key of a "KEY=value" entry (the whole entry when it has no '=').
std::string_view envKey(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The search path execvp uses when the environment has no PATH.
std::string defaultSearchPath() {
  size_t n = ::confstr(_CS_PATH, nullptr, 0);
  if (n == 0) return "/bin:/usr/bin";
  std::string path(n, '\0');
  ::confstr(_CS_PATH, path.data(), n);
  path.resize(n - 1);  // the terminating NUL
  return path;
}

}  // namespace

ExecPlan::ExecPlan(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& env) {
  argv_.reserve(args.size() + 2);
  argv_.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv_.push_back(const_cast<char*>(a.c_str()));
  argv_.push_back(nullptr);
  scriptArgv_.reserve(argv_.size() + 1);
  scriptArgv_.push_back(const_cast<char*>(kShell));
  scriptArgv_.push_back(nullptr);
  scriptArgv_.insert(scriptArgv_.end(), argv_.begin() + 1, argv_.end());

  std::string searchPath;
  bool hasSearchPath = false;
  if (env.empty()) {
    if (const char* p = ::getenv("PATH")) {
      searchPath = p;
      hasSearchPath = true;
    }
  } else {
    // Entries of `env` from index `from` on that set the key of `entry`.
    auto setLater = [&env](std::string_view entry, size_t from) {
      for (size_t i = from; i < env.size(); ++i) {
        if (envKey(env[i]) == envKey(entry)) return true;
      }
      return false;
    };
    for (char** e = environ; *e != nullptr; ++e) {
      if (!setLater(*e, 0)) envStore_.emplace_back(*e);
    }
    for (size_t i = 0; i < env.size(); ++i) {
      if (!setLater(env[i], i + 1)) envStore_.push_back(env[i]);  // the last entry of a key wins
    }
    envp_.reserve(envStore_.size() + 1);
    for (auto& e : envStore_) {
      envp_.push_back(e.data());
      if (envKey(e) == "PATH" && e.size() > 4) {
        searchPath = e.substr(5);
        hasSearchPath = true;
      }
    }
    envp_.push_back(nullptr);
  }

  if (program.empty()) return;  // nothing to try: ENOENT
  if (program.find('/') != std::string::npos) {
    candidates_.push_back(program);
    return;
  }
  if (!hasSearchPath) searchPath = defaultSearchPath();
  // Every element of the list, empty ones included: an empty element
  // stands for the working directory (the bare name).
  for (size_t start = 0;;) {
    const size_t end = searchPath.find(':', start);
    const std::string_view dir =
        std::string_view(searchPath).substr(start, end == std::string::npos ? std::string::npos : end - start);
    candidates_.push_back(dir.empty() ? program : std::string(dir) + "/" + program);
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

int ExecPlan::exec() noexcept {
  char* const* envp = envp_.empty() ? environ : envp_.data();
  bool denied = false;
  int err = ENOENT;
  for (auto& candidate : candidates_) {
    ::execve(candidate.c_str(), argv_.data(), envp);
    err = errno;
    switch (err) {
      case EACCES:
        denied = true;
        continue;
      case ENOENT:
      case ESTALE:
      case ENOTDIR:
      case ENODEV:
      case ETIMEDOUT:
        continue;
      case ENOEXEC:
        // No executable format the kernel knows: a script without "#!".
        scriptArgv_[1] = candidate.data();
        ::execve(kShell, scriptArgv_.data(), envp);
        return errno;
      default:
        return err;
    }
  }
  return denied ? EACCES : err;
}

}  // namespace kiln::platform
