// The kiln command tree.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "cli/command.h"
#include "config/paths.h"

namespace kiln::cli {

inline constexpr const char* VERSION = "0.1.0";

extern const ErrorTag kNotImplemented;

// The process-wide command-line settings, filled by the persistent flags and
// the pre-run step.
struct CLIConfig {
  std::string LogLevel = "info";
  std::string DataDir;
  std::optional<config::Paths> Paths;
};

// Builds the root command with every subcommand. `cfg` receives the
// persistent flags and outlives the tree.
std::unique_ptr<Command> newRootCommand(CLIConfig& cfg);

// Entry point shared by main and tests: runs the tree over `args` (without
// the program name) and returns the exit status, printing "kiln: <error>"
// to standard error on failure.
int run(const std::vector<std::string>& args);

}  // namespace kiln::cli
