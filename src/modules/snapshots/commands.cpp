/*
 * Adds the snapshot commands beneath the shared "vm" group. Each command makes an Engine of its
 * own when it runs, calls the snapshot function directly instead of queueing a job, and returns
 * the first error as its status.
 */
#include "modules/snapshots/commands.h"

#include "cli/root.h"
#include "cli/tree.h"
#include "engine/engine.h"
#include "modules/snapshots/snapshots.h"

namespace kiln::modules::snapshots {

void addCommands(cli::Command& root, cli::CLIConfig& cfg) {
  using cli::ArgRule;
  // Joins the group where other modules may add commands too, whereas "snapshot" below is a group
  // of its own.
  cli::Command& vm = cli::joinGroup(root, "vm", "manage virtual machines");
  cli::Command& snap = cli::group(vm, "snapshot", "manage VM snapshots");
  // Kept by the command, not on the stack: the flag parser writes to it and the create handler
  // reads it after this function has returned.
  bool& ram = snap.keep<bool>();
  // Captures cfg by reference and reads Paths and modules when a command runs, so cfg has to
  // outlive the command tree and hold its paths by then.
  auto engine = [&cfg] { return std::make_unique<engine::Engine>(*cfg.Paths, engineServices(cfg.modules)); };

  cli::Command& create = cli::leaf(
      snap, "create REF TAG", "create a snapshot (include the live RAM state with --ram while running)",
      ArgRule::exact(2), [engine, &ram](cli::Invocation& inv) -> Status {
        auto e = engine();
        const auto taken = KILN_TRY(CreateSnapshot(*e, inv.ctx, inv.args[0], {.tag = inv.args[1], .include_ram = ram}));
        inv.ctx.logger().info("snapshot created", {{"tag", taken.tag}, {"ram", taken.has_ram}});
        return {};
      });
  create.boolFlag(&ram, "ram", 0, false, "include the live RAM state (running VMs only)");
  cli::leaf(snap, "list REF", "list a VM's snapshots", ArgRule::exact(1), [engine](cli::Invocation& inv) -> Status {
    auto e = engine();
    for (const auto& s : KILN_TRY(ListSnapshots(*e, inv.ctx, inv.args[0]))) {
      fmt::print(inv.out, "{}\tram={}\t{}\n", s.tag, s.has_ram, s.created_at);
    }
    return {};
  });
  cli::leaf(snap, "restore REF TAG", "restore a VM to a snapshot", ArgRule::exact(2),
            [engine](cli::Invocation& inv) -> Status {
              auto e = engine();
              KILN_TRY(RestoreSnapshot(*e, inv.ctx, inv.args[0], {.tag = inv.args[1]}));
              inv.ctx.logger().info("snapshot restored", {{"tag", inv.args[1]}});
              return {};
            });
  cli::leaf(snap, "rm REF TAG", "delete a VM snapshot", ArgRule::exact(2), [engine](cli::Invocation& inv) -> Status {
    auto e = engine();
    KILN_TRY(DeleteSnapshot(*e, inv.ctx, inv.args[0], {.tag = inv.args[1]}));
    inv.ctx.logger().info("snapshot deleted", {{"tag", inv.args[1]}});
    return {};
  });
}

}  // namespace kiln::modules::snapshots
