#include "modules/hardware/module.h"

#include "modules/hardware/actions.h"
#include "modules/hardware/commands.h"
#include "modules/hardware/routes.h"
#include "platform/command.h"

namespace kiln::modules::hardware {

Module moduleWith(std::shared_ptr<platform::CommandRunner> runner) {
  return Module{
      .name = "hardware",
      .actions = [runner](jobs::ActionTable& t, engine::Engine& e) { return registerActions(t, e, runner); },
      .routes = registerRoutes,
      .commands = addCommands,
  };
}

const Module& module() {
  // The process-wide runner is never destroyed: this handle does not own it.
  static const Module m = moduleWith(std::shared_ptr<platform::CommandRunner>(&platform::defaultRunner(),
                                                                              [](platform::CommandRunner*) {}));
  return m;
}

}  // namespace kiln::modules::hardware
