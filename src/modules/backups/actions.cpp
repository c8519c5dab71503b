/*
 * Ties the five backup job kinds to the functions that do the work. registerActions adds one
 * action per kind to the job table. When a job runs, its handler takes the target from the run
 * environment and any options from a BackupRequest, calls a backup operation with them, and turns
 * the result into an Outcome: a VM reference with an empty status, or a failure. Messages go to
 * the logger of the job's own context, so the helpers take that context along.
 */
#include "modules/backups/actions.h"

#include <utility>

#include "engine/engine.h"
#include "jobs/action.h"
#include "modules/backups/backups.h"
#include "modules/backups/payloads.h"
#include "modules/backups/retention.h"

namespace kiln::modules::backups {

namespace {

using jobs::Action;
using jobs::Outcome;
using jobs::RunEnv;

// Backups show in the VM's view; a restore changes disks as well.
std::vector<std::string> vmDomains() { return {"vms"}; }
std::vector<std::string> diskDomains() { return {"vms", "disks", "storage"}; }

// Prunes the backups of VM `ref`, each deleted one in the job's log.
Status prune(const Context& ctx, engine::Engine& e, const std::string& ref) {
  // PruneBackups hands back a list and a status side by side, so a prune that fails partway can
  // still name what it deleted. The list is logged before the status is returned, which keeps
  // those deletions in the job's log.
  PruneOutcome pruned = PruneBackups(ctx, e, ref);
  for (const auto& id : pruned.deleted) ctx.logger().info("Deleted backup " + id);
  return pruned.status;
}

Outcome backUp(const Context& ctx, engine::Engine& e, const std::string& target, bool pruneAfter) {
  auto made = BackupVM(ctx, e, target);
  if (!made) return {"", fail(std::move(made).error())};
  ctx.logger().info("Backed up " + made->timestamp);
  // The backup is finished by now: a prune that fails makes the job fail, but nothing here undoes
  // the backup. The prune gets the ID that BackupVM resolved, not the target as the caller wrote
  // it.
  if (pruneAfter) {
    if (auto pruned = prune(ctx, e, made->vm_id); !pruned) return {"", fail(pruned.error().wrap("prune backups"))};
  }
  return {made->vm_id, {}};
}

Outcome verify(const Context& ctx, engine::Engine& e, const BootChecker& checker, const std::string& target,
               const std::string& id) {
  auto outcome = VerifyBackup(ctx, e, checker, target, id);
  if (!outcome) return {"", fail(std::move(outcome).error())};
  const std::string said = describe(outcome->check);
  if (outcome->check.ok) {
    ctx.logger().info(said);
  } else {
    ctx.logger().warn(said);
  }
  // The check and the saving of its result can fail separately. A result that could not be
  // recorded is only warned about, and the job's outcome still follows the check alone.
  if (!outcome->record) {
    ctx.logger().warn("record verification", {{"error", outcome->record.error()}});
  }
  // A backup that does not boot fails the job, with the reason.
  if (!outcome->check.ok) return {"", fail("backup verification " + said)};
  return {target, {}};
}

}  // namespace

Status registerActions(jobs::ActionTable& t, engine::Engine& e, BootChecker checker) {
  // Each step returns at the first action the table refuses; those added before it stay in the
  // table.
  KILN_TRY(t.add(Action<BackupRequest>{.name = std::string(kBackup),
                                        .label = "Back up virtual machine",
                                        .invalidates = vmDomains(),
                                        .run = [&e](RunEnv& env, const BackupRequest& p) -> Outcome {
                                          return backUp(env.ctx, e, env.target, p.prune);
                                        }}));
  KILN_TRY(t.add(Action<BackupRequest>{.name = std::string(kRestore),
                                        .label = "Restore VM backup",
                                        .invalidates = diskDomains(),
                                        .run = [&e](RunEnv& env, const BackupRequest& p) -> Outcome {
                                          auto m = RestoreVM(env.ctx, e, env.target, p.timestamp, p.as_new);
                                          if (!m) return {"", fail(std::move(m).error())};
                                          // With as_new this is the ID of the newly made VM, so
                                          // the job points at that one and not at its target.
                                          return {m->ID, {}};
                                        }}));
  KILN_TRY(t.add(Action<BackupRequest>{.name = std::string(kDelete),
                                        .label = "Delete VM backup",
                                        .invalidates = vmDomains(),
                                        .run = [&e](RunEnv& env, const BackupRequest& p) -> Outcome {
                                          return {env.target, DeleteBackup(e, env.target, p.timestamp)};
                                        }}));
  KILN_TRY(t.add(Action<BackupRequest>{.name = std::string(kPrune),
                                        .label = "Prune VM backups",
                                        .invalidates = vmDomains(),
                                        .run = [&e](RunEnv& env, const BackupRequest&) -> Outcome {
                                          if (auto pruned = prune(env.ctx, e, env.target); !pruned) {
                                            return {"", std::move(pruned)};
                                          }
                                          return {env.target, {}};
                                        }}));
  // The checker is moved into this handler and lives as long as it does, so an action added after
  // this one could no longer use it.
  KILN_TRY(t.add(Action<BackupRequest>{.name = std::string(kVerify),
                                        .label = "Verify VM backup",
                                        .invalidates = vmDomains(),
                                        .run = [&e, checker = std::move(checker)](RunEnv& env,
                                                                                  const BackupRequest& p) -> Outcome {
                                          return verify(env.ctx, e, checker, env.target, p.timestamp);
                                        }}));
  return {};
}

}  // namespace kiln::modules::backups
