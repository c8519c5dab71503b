// Runs a command tree in this process, the way main would, and keeps what
// it prints on standard output.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/root.h"
#include "core/context.h"
#include "modules/module.h"

namespace kiln::test {

struct CommandRun {
  Status status;
  std::string out;
};

inline CommandRun runTree(cli::Command& root, const std::vector<std::string>& args) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  CommandRun run{cli::execute(root, args, Context::background(), out, err), ""};
  std::fflush(out);
  std::rewind(out);
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) run.out.append(buf, n);
  std::fclose(out);
  std::fclose(err);
  return run;
}

// The kiln command tree with `modules` over `args`, in this process (runKiln
// runs the executable).
inline CommandRun runKilnHere(modules::ModuleList modules, const std::vector<std::string>& args) {
  cli::CLIConfig cfg;
  cfg.modules = modules;
  auto root = cli::newRootCommand(cfg);
  return runTree(*root, args);
}

}  // namespace kiln::test
