// What a forked child needs to start a program, prepared before fork.
//
// A child forked from a multi-threaded process may only make
// async-signal-safe calls until it execs: another thread may have held a
// lock (the allocator's, stdio's, the dynamic loader's) at the moment of the
// fork, and in the child nobody will ever release it. So the argument and
// environment arrays and the paths a search-path lookup will try are all
// built here, in the parent, and the child only calls execve.
#pragma once

#include <string>
#include <vector>

namespace kiln::platform {

class ExecPlan {
 public:
  // `program` is a path when it holds a slash, else a name looked up the way
  // execvp does on the PATH of the program's environment (or the system's
  // default path when there is none). `env` entries ("KEY=value") replace
  // the inherited ones with the same key or are added; without them the
  // program gets the environment the process has when it execs. The plan
  // refers to `program` and `args`, which must outlive it.
  ExecPlan(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env);

  ExecPlan(const ExecPlan&) = delete;
  ExecPlan& operator=(const ExecPlan&) = delete;

  // In the child: execve on each candidate path in turn, with execvp's
  // rules (a candidate that is missing or not permitted leads to the next
  // one; a file without a recognised executable format is run by /bin/sh).
  // Returns only when nothing could be started, with the errno to report
  // (EACCES when some candidate was refused, else the last failure).
  // Async-signal-safe: it allocates nothing and takes no lock.
  int exec() noexcept;

 private:
  std::vector<std::string> candidates_;
  std::vector<char*> argv_;
  // argv_ behind "/bin/sh" and a slot for the script's path.
  std::vector<char*> scriptArgv_;
  std::vector<std::string> envStore_;
  std::vector<char*> envp_;  // empty: the process's environment at exec time
};

}  // namespace kiln::platform
