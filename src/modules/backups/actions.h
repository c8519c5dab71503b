// The backups module's job actions: "vm.backup" (pruning after it when
// asked), "vm.backup.restore", "vm.backup.delete", "vm.backup.prune" and
// "vm.backup.verify".
#pragma once

#include <string_view>

#include "core/error.h"
#include "modules/backups/verification.h"

namespace kiln::jobs {
class ActionTable;
}
namespace kiln::engine {
class Engine;
}

namespace kiln::modules::backups {

inline constexpr std::string_view kBackup = "vm.backup";
inline constexpr std::string_view kRestore = "vm.backup.restore";
inline constexpr std::string_view kDelete = "vm.backup.delete";
inline constexpr std::string_view kPrune = "vm.backup.prune";
inline constexpr std::string_view kVerify = "vm.backup.verify";

// Registers the actions over `engine` (which outlives the table); the
// verify action checks backups with `checker`.
Status registerActions(jobs::ActionTable& table, engine::Engine& engine, BootChecker checker);

}  // namespace kiln::modules::backups
