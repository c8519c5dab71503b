/*
 * Assembles the module's table of entry points, giving the same boot checker to the job actions
 * and the commands so that both verify backups alike.
 */
#include "modules/backups/module.h"

#include "modules/backups/actions.h"
#include "modules/backups/commands.h"
#include "modules/backups/routes.h"
#include "modules/backups/schedules.h"

namespace kiln::modules::backups {

Module moduleWith(BootChecker checker) {
  return Module{
      .name = "backups",
      .actions = [checker](jobs::ActionTable& t, engine::Engine& e) { return registerActions(t, e, checker); },
      .routes = registerRoutes,
      .commands = [checker](cli::Command& root, cli::CLIConfig& cfg) { addCommands(root, cfg, checker); },
      .background = [](const Context& ctx, const Background& bg) {
        runSchedules(ctx, bg.engine, bg.jobs, *systemClock());
      },
  };
}

const Module& module() {
  // Built on the first call and shared afterwards, so the returned reference stays valid until
  // static destruction.
  static const Module m = moduleWith(CheckBackupBoots);
  return m;
}

}  // namespace kiln::modules::backups
