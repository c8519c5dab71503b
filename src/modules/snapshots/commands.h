// The snapshot commands: `kiln vm snapshot create|list|restore|rm`.
#pragma once

namespace kiln::cli {
class Command;
struct CLIConfig;
}  // namespace kiln::cli

namespace kiln::modules::snapshots {

void addCommands(cli::Command& root, cli::CLIConfig& cfg);

}  // namespace kiln::modules::snapshots
