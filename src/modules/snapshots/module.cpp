#include "modules/snapshots/module.h"

#include <stdlib.h>

#include <cstdlib>
#include <string>

#include "engine/engine.h"
#include "modules/snapshots/actions.h"
#include "modules/snapshots/commands.h"
#include "modules/snapshots/routes.h"
#include "modules/snapshots/templates.h"

namespace kiln::modules::snapshots {

namespace {

// Seeds the starter templates on a first run. A failure does not stop the
// daemon: the next start tries again. The password leaves the daemon's
// environment once read (this runs before the daemon starts its workers),
// so that no VM's process or helper inherits it.
void prepare(const Context& ctx, engine::Engine& e) {
  const char* given = std::getenv(kGuestPasswordEnv);
  const std::string password = given != nullptr ? given : "";
  ::unsetenv(kGuestPasswordEnv);
  const SeedOutcome seeded = SeedDefaultTemplates(e, ctx, password);
  if (!seeded.status) ctx.logger().warn("seed default templates", {{"error", seeded.status.error()}});
}

}  // namespace

const Module& module() {
  static const Module m{
      .name = "snapshots",
      .actions = registerActions,
      .routes = registerRoutes,
      .commands = addCommands,
      .domains = registerDomains,
      .prepare = prepare,
  };
  return m;
}

}  // namespace kiln::modules::snapshots
