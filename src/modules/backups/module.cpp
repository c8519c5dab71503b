#include "modules/backups/module.h"

#include "api/docs.h"
#include "api/operations.h"
#include "cli/tree.h"
#include "model/types.h"

namespace kiln::modules::backups {

namespace {

using api::Access;
namespace docs = api::docs;

using api::kMayBlock;

Status registerSchemas(api::Operations& ops) {
  using docs::boolean;
  using docs::integer;
  using docs::object;
  using docs::str;
  using docs::strList;
  using docs::with;
  KILN_TRY(docs::addRecord<model::BackupSchedule>(ops));
  KILN_TRY(ops.addSchema("BackupInfo", object("A backup.", {{"timestamp", str("Backup id (its time).")},
                                                            {"vm_name", str("VM name.")},
                                                            {"disks", strList("Disks backed up.")},
                                                            {"live", boolean("Taken while running.")},
                                                            {"consistent", boolean("File systems were frozen.")},
                                                            {"size_bytes", integer("Size in bytes.")},
                                                            {"created_at", str("Creation time.")}})));
  KILN_TRY(ops.addSchema(
      "ScheduleParams",
      object("Backup schedule changes.",
             {{"enabled", boolean("Scheduled backups on.")},
              {"interval_hours", with(integer("Hours between backups."), {{"minimum", 1}})},
              {"keep_last", with(integer("Newest backups kept; 0 disables the rule."), {{"minimum", 0}})},
              {"keep_daily", with(integer("Daily backups kept."), {{"minimum", 0}})},
              {"keep_weekly", with(integer("Weekly backups kept."), {{"minimum", 0}})},
              {"keep_monthly", with(integer("Monthly backups kept."), {{"minimum", 0}})},
              {"keep_yearly", with(integer("Yearly backups kept."), {{"minimum", 0}})}})));
  KILN_TRY(ops.addSchema("RestoreRequest", object("Restore options.", {{"as_new", boolean("Restore as a new VM.")}})));
  return {};
}

Status registerRoutes(api::Operations& ops, const api::ResourceDeps&) {
  KILN_TRY(registerSchemas(ops));
  // Not built yet: no handlers.
  const std::vector<api::Operation> list = {
      {{"GET", "/vms/{id}/backups", "listBackups", Access::User, kMayBlock},
       {.tag = "vms",
        .description = "Lists a VM's backups. List them after createBackup to verify that a backup exists.",
        .response = "[BackupInfo]"}},
      {{"POST", "/vms/{id}/backups", "createBackup", Access::Admin},
       {.tag = "vms",
        .description = "Backs up a VM's disks (live when it runs). Verify the result with listBackups.",
        .status = 202,
        .response = "Job"}},
      {{"GET", "/vms/{id}/backups/schedule", "getBackupSchedule", Access::User},
       {.tag = "vms", .description = "Returns a VM's backup schedule and retention rules.",
        .response = "BackupSchedule"}},
      {{"PUT", "/vms/{id}/backups/schedule", "setBackupSchedule", Access::Admin},
       {.tag = "vms",
        .description = "Sets a VM's backup schedule and retention rules.",
        .request = "ScheduleParams",
        .response = "BackupSchedule"}},
      {{"POST", "/vms/{id}/backups/prune", "pruneBackups", Access::Admin},
       {.tag = "vms",
        .description = "Deletes the backups of a VM that its retention rules no longer keep.",
        .status = 202,
        .response = "Job"}},
      {{"POST", "/vms/{id}/backups/{timestamp}/restore", "restoreBackup", Access::Admin},
       {.tag = "vms",
        .description = "Restores a VM from a backup, in place or as a new VM (as_new).",
        .request = "RestoreRequest",
        .requestOptional = true,
        .status = 202,
        .response = "Job"}},
      {{"DELETE", "/vms/{id}/backups/{timestamp}", "deleteBackup", Access::Admin},
       {.tag = "vms", .description = "Deletes one backup of a VM.", .status = 202, .response = "Job"}},
  };
  for (const auto& op : list) KILN_TRY(ops.add(op));
  ops.addGuidance("Verify backups by listing them.");
  return {};
}

void addCommands(cli::Command& root, cli::CLIConfig&) {
  using cli::ArgRule;
  using cli::leaf;
  using cli::pending;
  cli::Command& vm = cli::joinGroup(root, "vm", "manage virtual machines");
  leaf(vm, "backup REF", "snapshot a VM's disks into the kiln backups folder (works while running)",
       ArgRule::exact(1), pending());
  leaf(vm, "backups REF", "list a VM's backups", ArgRule::exact(1), pending());
  cli::Command& restore = leaf(
      vm, "restore REF TIMESTAMP",
      "restore a VM from a backup (replaces the VM in place, or creates a new one with --as-new)", ArgRule::exact(2),
      pending());
  bool& asNew = restore.keep<bool>();
  restore.boolFlag(&asNew, "as-new", 0, false, "restore into a brand new VM instead of replacing the existing one");
  leaf(vm, "backup-rm REF TIMESTAMP", "delete a VM backup", ArgRule::exact(2), pending());
  leaf(vm, "backup-prune REF", "delete the backups the VM's retention rules do not keep", ArgRule::exact(1),
       pending());
}

}  // namespace

const Module& module() {
  static const Module m{
      .name = "backups",
      .routes = registerRoutes,
      .commands = addCommands,
  };
  return m;
}

}  // namespace kiln::modules::backups
