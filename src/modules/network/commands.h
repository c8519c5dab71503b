// The network module's commands: "networks" (new, list, apply, destroy)
// and the hidden "network-port".
#pragma once

namespace kiln::cli {
class Command;
struct CLIConfig;
}  // namespace kiln::cli

namespace kiln::modules::network {

void addCommands(cli::Command& root, cli::CLIConfig& cfg);

}  // namespace kiln::modules::network
