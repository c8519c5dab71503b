// The cost of listing VMs with 200 of them registered (all stopped):
//  - the wall time of the `kiln vm list` command, process start included,
//    target < 30 ms;
//  - Engine::ListVMs inside one process (manifests read and parsed, live
//    status, cache rows compared).
// Usage: list_bench [--short] [path to kiln] [runs] (defaults: the kiln
// built beside this program, 20 runs; 3 with --short).
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "config/paths.h"
#include "bench_support.h"
#include "bench_vms.h"
#include "core/context.h"
#include "engine/engine.h"
#include "platform/process.h"

using namespace kiln;
using bench::median;
using bench::TempDir;
using Millis = std::chrono::duration<double, std::milli>;

namespace {

// Runs kiln with its output sent to /dev/null; the exit status.
int runQuiet(const std::string& kiln, const std::vector<std::string>& args) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::FILE* null = std::fopen("/dev/null", "w");
    ::dup2(::fileno(null), 1);
    ::dup2(::fileno(null), 2);
    std::vector<char*> argv{const_cast<char*>(kiln.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(kiln.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const auto [args, quick] = bench::arguments(argc, argv);
  const std::string kiln = args.size() > 0 ? args[0] : bench::builtKiln(argv[0]);
  const int runs = args.size() > 1 ? std::max(1, std::atoi(args[1].c_str())) : quick ? 3 : 20;
  TempDir dir;
  ::setenv("KILN_WORKDIR", (dir.path + "/run").c_str(), 1);
  config::Paths paths;
  paths.Root = dir.path + "/data";
  if (auto made = paths.EnsureDirs(); !made) {
    std::fprintf(stderr, "list_bench: %s\n", made.error().message().c_str());
    return 1;
  }
  const Context ctx = Context::background();
  if (auto made = bench::registerVMs(paths, 200, {"bench"}); !made) {
    std::fprintf(stderr, "list_bench: %s\n", made.error().message().c_str());
    return 1;
  }

  std::vector<double> inProcess, command;
  engine::Engine e(paths);
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto views = e.ListVMs(ctx);
    inProcess.push_back(Millis(std::chrono::steady_clock::now() - t0).count());
    if (!views || views->size() != 200) {
      std::fprintf(stderr, "list_bench: ListVMs: %s\n", views ? "wrong count" : views.error().message().c_str());
      return 1;
    }
  }
  const std::vector<std::string> listArgs{"--data-dir", paths.Root, "vm", "list"};
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    const int status = runQuiet(kiln, listArgs);
    command.push_back(Millis(std::chrono::steady_clock::now() - t0).count());
    if (status != 0) {
      std::fprintf(stderr, "list_bench: %s vm list exited with %d\n", kiln.c_str(), status);
      return 1;
    }
  }
  std::printf("200 VMs registered, %d runs each\n", runs);
  std::printf("kiln vm list (whole command): median %.2f ms, min %.2f ms (target < 30 ms)\n", median(command),
              *std::min_element(command.begin(), command.end()));
  std::printf("Engine::ListVMs in one process: median %.2f ms, min %.2f ms\n", median(inProcess),
              *std::min_element(inProcess.begin(), inProcess.end()));
  return 0;
}
