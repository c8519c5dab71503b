/*
 * Builds the backup subcommands of `kiln vm` and binds each to the backup operation that does its
 * work. Building the tree touches no VM: the callbacks stored here run later, when a command is
 * invoked. Each callback then makes an engine of its own, calls one operation and turns the result
 * into output. Listings, pruned identifiers and verdicts go to `inv.out`, completion messages to
 * the logger, and a failed operation ends the callback with its error.
 */
#include "modules/backups/commands.h"

#include "cli/root.h"
#include "cli/tree.h"
#include "engine/engine.h"
#include "modules/backups/backups.h"
#include "modules/backups/retention.h"

namespace kiln::modules::backups {

using cli::ArgRule;
using cli::CLIConfig;
using cli::Invocation;
using cli::leaf;

// `cfg` is captured by reference and `cfg.Paths` is dereferenced only when a command runs, so
// `cfg` must outlive the command tree and have its paths set by then.
void addCommands(cli::Command& root, CLIConfig& cfg, BootChecker checker) {
  cli::Command& vm = cli::joinGroup(root, "vm", "manage virtual machines");
  auto engineOf = [&cfg] { return std::make_unique<engine::Engine>(*cfg.Paths, engineServices(cfg.modules)); };

  leaf(vm, "backup REF", "snapshot a VM's disks into the kiln backups folder (works while running)",
       ArgRule::exact(1), [engineOf](Invocation& inv) -> Status {
         auto e = engineOf();
         BackupResult r = KILN_TRY(BackupVM(inv.ctx, *e, inv.args[0]));
         inv.ctx.logger().info("vm backed up", {{"vm", r.vm_name}, {"path", r.path}, {"disks", r.disks.size()}});
         return {};
       });
  leaf(vm, "backups REF", "list a VM's backups", ArgRule::exact(1), [engineOf](Invocation& inv) -> Status {
    auto e = engineOf();
    for (const auto& b : KILN_TRY(ListBackups(*e, inv.args[0]))) {
      fmt::print(inv.out, "{}\t{} bytes\tlive={}\tconsistent={}\n", b.timestamp, b.size_bytes, b.live, b.consistent);
    }
    return {};
  });
  // Created with an empty callback because the real one needs the flag's storage, which is
  // obtained from this command.
  cli::Command& restore = leaf(
      vm, "restore REF TIMESTAMP",
      "restore a VM from a backup (replaces the VM in place, or creates a new one with --as-new)", ArgRule::exact(2),
      {});
  // A local bool would dangle once this function returns, while the flag and the callback still
  // refer to it.
  bool& asNew = restore.keep<bool>();
  restore.boolFlag(&asNew, "as-new", 0, false, "restore into a brand new VM instead of replacing the existing one");
  restore.run = [engineOf, &asNew](Invocation& inv) -> Status {
    auto e = engineOf();
    model::VMManifest m = KILN_TRY(RestoreVM(inv.ctx, *e, inv.args[0], inv.args[1], asNew));
    // The manifest is the restored VM's, so with --as-new the name and ID logged differ from those
    // of REF.
    inv.ctx.logger().info("vm restored", {{"vm", m.Name}, {"id", m.ID}, {"as_new", asNew}});
    return {};
  };
  leaf(vm, "backup-rm REF TIMESTAMP", "delete a VM backup", ArgRule::exact(2), [engineOf](Invocation& inv) -> Status {
    auto e = engineOf();
    KILN_TRY(DeleteBackup(*e, inv.args[0], inv.args[1]));
    inv.ctx.logger().info("backup deleted", {{"backup", inv.args[1]}});
    return {};
  });
  leaf(vm, "backup-prune REF", "delete the backups the VM's retention rules do not keep", ArgRule::exact(1),
       [engineOf](Invocation& inv) -> Status {
         auto e = engineOf();
         // The outcome carries both the deleted identifiers and a status: if the second of three
         // deletions fails, one identifier is printed and the error is returned.
         PruneOutcome pruned = PruneBackups(inv.ctx, *e, inv.args[0]);
         // What was deleted before a failure is gone all the same.
         for (const auto& id : pruned.deleted) fmt::print(inv.out, "{}\n", id);
         KILN_TRY(std::move(pruned.status));
         inv.ctx.logger().info("backups pruned", {{"deleted", pruned.deleted.size()}});
         return {};
       });
  leaf(vm, "backup-verify REF TIMESTAMP",
       "boot a backup in a throw-away VM to prove it works (the backup and its VM are not changed)",
       ArgRule::exact(2), [engineOf, checker = std::move(checker)](Invocation& inv) -> Status {
         auto e = engineOf();
         VerifyOutcome outcome = KILN_TRY(VerifyBackup(inv.ctx, *e, checker, inv.args[0], inv.args[1]));
         fmt::print(inv.out, "{}\n", describe(outcome.check));
         // Pushes the verdict out of the stream's buffer before a warning or error can follow it.
         std::fflush(inv.out);
         // Failing to save the verdict only warns; the command's result depends on the check
         // alone.
         if (!outcome.record) inv.ctx.logger().warn("record verification", {{"error", outcome.record.error()}});
         if (!outcome.check.ok) return fail("the backup did not pass verification");
         return {};
       });
}

}  // namespace kiln::modules::backups
