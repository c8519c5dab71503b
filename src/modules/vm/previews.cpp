#include "modules/vm/previews.h"

#include "engine/engine.h"
#include "jobs/submitter.h"
#include "modules/vm/actions.h"

namespace kiln::modules::vm {

namespace {

using namespace std::chrono_literals;

// A pass gives up after this long (a slow disk, a locked database).
constexpr auto kPassLimit = 10s;
// How long a VM's latest screenshot job is remembered.
constexpr auto kRemembered = 24h;

}  // namespace

void queuePreviews(const Context& parent, engine::Engine& engine, jobs::Submitter& jobs) {
  auto [ctx, cancel] = parent.withTimeout(kPassLimit);
  struct OnExit {
    std::function<void()> f;
    ~OnExit() { f(); }
  } onExit{cancel};

  auto vms = engine.ListVMs(ctx);
  if (!vms) {
    if (!ctx.done()) ctx.logger().error("list VMs for screenshots", {{"error", vms.error()}});
    return;
  }
  for (const auto& v : *vms) {
    if (ctx.done()) return;
    if (v.phase != "running") continue;
    const std::string& id = v.manifest.ID;
    jobs::submitRecurring(ctx, jobs, "preview:" + id, jobs::request(std::string(kScreenshot), id, jobs::NoPayload{}),
                          {.lease = kPreviewPeriod, .remember = kRemembered});
  }
}

void capturePreviews(const Context& ctx, engine::Engine& engine, jobs::Submitter& jobs,
                     std::chrono::milliseconds period) {
  do {
    queuePreviews(ctx, engine, jobs);
  } while (!ctx.sleepFor(period));
}

}  // namespace kiln::modules::vm
