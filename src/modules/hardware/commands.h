// The hardware module's commands: "vm rename".
#pragma once

namespace kiln::cli {
class Command;
struct CLIConfig;
}  // namespace kiln::cli

namespace kiln::modules::hardware {

void addCommands(cli::Command& root, cli::CLIConfig& cfg);

}  // namespace kiln::modules::hardware
