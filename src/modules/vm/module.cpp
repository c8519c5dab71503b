/*
 * Ties the VM actions, API handlers and commands into one descriptor, built on the first call and
 * shared by reference after that.
 */
#include "modules/vm/module.h"

#include "api/resource_handlers.h"
#include "api/server.h"
#include "modules/vm/actions.h"
#include "modules/vm/commands.h"

namespace kiln::modules::vm {

const Module& module() {
  static const Module m{
      .name = "vm",
      .actions = registerActions,
      .routes =
          [](api::Routes& routes, const api::ResourceDeps& deps) -> Status {
            // A map merge keeps the entry already present when two handlers share an operation ID.
            routes.handlers.merge(api::resourceHandlers(deps));
            return {};
          },
      .commands = addCommands,
  };
  return m;
}

}  // namespace kiln::modules::vm
