// The kiln command tree.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "cli/command.h"
#include "config/paths.h"
#include "core/embedded.h"
#include "modules/module.h"

namespace kiln::cli {

inline constexpr const char* VERSION = "0.1.0";

extern const ErrorTag kNotImplemented;

// The process-wide command-line settings, filled by the persistent flags and
// the pre-run step.
struct CLIConfig {
  std::string LogLevel = "info";
  std::string DataDir;
  std::optional<config::Paths> Paths;
  // The modules whose commands join the tree and whose actions, routes and
  // services the daemon runs.
  modules::ModuleList modules;
  // The web UI files the executable carries, for `kiln serve`.
  std::span<const EmbeddedFile> webUI;
};

// Builds the root command with every subcommand, the modules' included.
// `cfg` receives the persistent flags and outlives the tree.
std::unique_ptr<Command> newRootCommand(CLIConfig& cfg);

// Entry point of main: runs the tree with `modules` over `args` (without
// the program name) and returns the exit status, printing "kiln: <error>"
// to standard error on failure. `webUI` is the web UI the daemon serves.
int run(const std::vector<std::string>& args, modules::ModuleList modules,
        std::span<const EmbeddedFile> webUI = {});

}  // namespace kiln::cli
