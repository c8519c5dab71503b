/*
 * Describes the network module as a single static record of callbacks, built on the first call and
 * shared by later ones. The service callback puts the host networking and port workers into the
 * Engine's services, and the others build on an Engine that already exists. Routes and live lists
 * both come from handlers(), so a list pushed by the hub is produced by the same code as the API
 * response.
 */
#include "modules/network/module.h"

#include <memory>

#include "api/hub.h"
#include "api/resource_domains.h"
#include "api/resource_handlers.h"
#include "api/server.h"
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
        return registerActions(t, std::make_shared<vnet::Networks>(networksOf(e)), e);
      },
      .routes = [](api::Routes& routes, const api::ResourceDeps& deps) -> Status {
        routes.handlers.merge(handlers(deps));
        return {};
      },
      .commands = addCommands,
      .domains = [](std::vector<api::ResourceDomain>& out, const api::ResourceDeps& deps) {
        auto routes = handlers(deps);
        // Each pair joins a hub domain to the operation whose handler produces its list. The
        // handler is copied into the callback because `routes` ends with this function; an
        // operation missing from the map would make at() throw.
        for (const auto& [domain, op] : {std::pair{"networks", "listNetworks"}, {"interfaces", "listInterfaces"}}) {
          out.push_back({domain, [route = routes.at(op)](const Context& ctx, api::ResourceHub&) {
                           return api::routeSnapshot(route, ctx);
                         }});
        }
      },
      .background = [](const Context& ctx, engine::Engine& e) { networksOf(e).Watch(ctx); },
  };
  return m;
}

}  // namespace kiln::modules::network
