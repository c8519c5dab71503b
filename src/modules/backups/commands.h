// The backups module's commands under `kiln vm`: backup, backups, restore,
// backup-rm, backup-prune and backup-verify.
#pragma once

#include "modules/backups/verification.h"

namespace kiln::cli {
class Command;
struct CLIConfig;
}  // namespace kiln::cli

namespace kiln::modules::backups {

// `backup-verify` checks backups with `checker`.
void addCommands(cli::Command& root, cli::CLIConfig& cfg, BootChecker checker);

}  // namespace kiln::modules::backups
