#include "modules/hardware/commands.h"

#include "cli/root.h"
#include "cli/tree.h"
#include "engine/engine.h"
#include "modules/hardware/hardware.h"

namespace kiln::modules::hardware {

void addCommands(cli::Command& root, cli::CLIConfig& cfg) {
  cli::Command& vm = cli::joinGroup(root, "vm", "manage virtual machines");
  cli::leaf(vm, "rename REF NAME", "rename a VM (its uuid stays the same)", cli::ArgRule::exact(2),
            [&cfg](cli::Invocation& inv) -> Status {
              engine::Engine e(*cfg.Paths, engineServices(cfg.modules));
              const std::string& name = inv.args[1];
              KILN_TRY(UpdateHardware(inv.ctx, e, inv.args[0], {.name = name}));
              inv.ctx.logger().info("vm renamed", {{"name", name}});
              return {};
            });
}

}  // namespace kiln::modules::hardware
