#include "modules/vm/module.h"

#include "jobs/submitter.h"
#include "modules/vm/actions.h"
#include "modules/vm/commands.h"
#include "modules/vm/previews.h"
#include "modules/vm/routes.h"

namespace kiln::modules::vm {

namespace {

// The daemon's boot work: one "boot.reconcile" job (networks applied, the
// state cache refreshed, autostart VMs started). A failure to queue it is
// logged; the daemon serves anyway.
Status reconcileOnBoot(const Context& ctx, const Startup& startup) {
  if (!startup.reconcile) return {};
  auto request = jobs::request(std::string(kBootReconcile), "host", jobs::NoPayload{});
  if (auto job = startup.jobs.Submit(ctx, request); !job) {
    ctx.logger().error("enqueue boot reconcile", {{"error", job.error()}});
  }
  return {};
}

}  // namespace

const Module& module() {
  static const Module m{
      .name = "vm",
      .actions = registerActions,
      .routes = registerRoutes,
      .commands = addCommands,
      .domains = registerDomains,
      .start = reconcileOnBoot,
      .background = [](const Context& ctx, const Background& bg) { capturePreviews(ctx, bg.engine, bg.jobs); },
  };
  return m;
}

}  // namespace kiln::modules::vm
