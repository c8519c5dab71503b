/*
 * Ties the networking parts into one module record: engine services, job actions, routes,
 * commands, event domains and the background watcher.
 */
#include "modules/network/module.h"

#include <memory>

#include "engine/engine.h"
#include "modules/network/actions.h"
#include "modules/network/commands.h"
#include "modules/network/routes.h"
#include "modules/network/service.h"

namespace kiln::modules::network {

const Module& module() {
  static const Module m{
      .name = "network",
      .services =
          [](engine::Services& s) {
            s.networks = hostNetworks(systemHost());
            s.ports = portWorkers(systemHost());
          },
      .actions = [](jobs::ActionTable& t, engine::Engine& e) -> Status {
        // One Networks over the table's Engine, passed as a shared pointer so that the actions can
        // hold it after this call.
        return registerActions(t, std::make_shared<vnet::Networks>(networksOf(e)), e);
      },
      .routes = registerRoutes,
      .commands = addCommands,
      .domains = registerDomains,
      .background = [](const Context& ctx, const Background& bg) { networksOf(bg.engine).Watch(ctx); },
  };
  return m;
}

}  // namespace kiln::modules::network
