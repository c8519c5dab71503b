// The VM module's commands: "vm", "image" and "reconcile".
#pragma once

namespace kiln::cli {
class Command;
struct CLIConfig;
}  // namespace kiln::cli

namespace kiln::modules::vm {

void addCommands(cli::Command& root, cli::CLIConfig& cfg);

}  // namespace kiln::modules::vm
