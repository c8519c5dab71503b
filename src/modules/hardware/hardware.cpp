#include "modules/hardware/hardware.h"

#include <optional>

#include <system_error>
#include <thread>

#include "core/text.h"
#include "engine/engine.h"
#include "platform/command.h"
#include "platform/power.h"
#include "storage/storage.h"

namespace kiln::modules::hardware {

namespace {

constexpr int kMinCPUs = 1;
constexpr int kMinMemoryMiB = 64;

// A VM the host's power step would cut off.
struct RunningVM {
  std::string id;
  std::string name;
  bool loads = true;  // false: its manifest does not load
};

// Every running VM, those whose manifest does not load included (their
// QEMU runs all the same).
Result<std::vector<RunningVM>> runningVMs(engine::Engine& e) {
  auto all = KILN_TRY(e.VMStore().List());
  std::vector<RunningVM> out;
  for (const auto& m : all.records) {
    if (e.Runtime().Status(m.ID).running()) out.push_back({m.ID, m.Name});
  }
  for (const auto& b : all.broken) {
    if (!e.Runtime().Status(b.id).running()) continue;
    out.push_back({b.id, b.decoded && !b.decoded->Name.empty() ? b.decoded->Name : b.id, false});
  }
  return out;
}

void stopBeforePower(const Context& ctx, engine::Engine& e, const RunningVM& vm) {
  ctx.logger().info("Shutting down VM before host power operation", {{"vm", vm.name}});
  // The Engine finds a VM by its manifest; one that does not load is
  // stopped through the runtime alone.
  Status stopped = vm.loads ? e.StopVM(ctx, vm.id, kHostPowerVMTimeout)
                            : e.Runtime().Stop(ctx, vm.id, kHostPowerVMTimeout);
  if (!stopped) {
    ctx.logger().error("VM did not stop cleanly before host power operation",
                       {{"error", stopped.error()}, {"vm", vm.name}});
  }
}

// Stops every running VM, each on a thread of its own, and waits for all.
void stopRunningVMs(const Context& ctx, engine::Engine& e) {
  auto vms = runningVMs(e);
  if (!vms) {
    ctx.logger().error("Listing VMs before host power operation", {{"error", vms.error()}});
    return;
  }
  std::vector<std::jthread> tasks;
  for (const auto& vm : *vms) {
    try {
      tasks.emplace_back([&ctx, &e, &vm] { stopBeforePower(ctx, e, vm); });
    } catch (const std::system_error&) {
      // No thread to spare (a task limit): this one is stopped here.
      stopBeforePower(ctx, e, vm);
    }
  }
  // The threads are joined as `tasks` goes.
}

Status powerHost(const Context& ctx, engine::Engine& e, platform::CommandRunner& runner,
                 platform::HostPowerMode mode, bool force) {
  if (!force) stopRunningVMs(ctx, e);
  ctx.logger().info("Powering host", {{"force", force}, {"mode", platform::hostPowerName(mode)}});
  platform::CommandResult r = runner.run(ctx, platform::hostPowerCommand(mode));
  if (!r.status) return failf("host power command: {}: {}", r.status.error().message(), trimSpace(r.output));
  return {};
}

}  // namespace

Status UpdateHardware(const Context& ctx, engine::Engine& e, const std::string& ref,
                      const UpdateHardwareParams& p) {
  const model::VMManifest found = KILN_TRY(e.VMStore().Resolve(ref));
  storage::LockFile lock = KILN_TRY(e.Runtime().LockContext(ctx, found.ID));
  // Under the lock: the manifest as the last change left it.
  model::VMManifest m = KILN_TRY(e.VMStore().Load(found.ID));
  const bool running = e.Runtime().Status(m.ID).running();

  // A new name is checked and saved under the media lock, which creation
  // holds for its own name check: two VMs never end up with one name.
  std::optional<storage::LockFile> naming;
  if (p.name && *p.name != m.Name) naming.emplace(KILN_TRY(e.LockMedia(ctx)));
  if (p.name) {
    KILN_TRY(e.CheckVMName(*p.name, m.ID));
    m.Name = *p.name;
  }
  if ((p.cpus || p.memory_mib) && running) return fail("stop the VM before changing CPU or memory");
  if (p.cpus) {
    if (*p.cpus < kMinCPUs) return fail("CPUs must be at least 1");
    m.CPUs = *p.cpus;
  }
  if (p.memory_mib) {
    if (*p.memory_mib < kMinMemoryMiB) return fail("memory must be at least 64 MiB");
    m.MemoryMiB = *p.memory_mib;
  }
  if (p.disk_size_gib) {
    if (*p.disk_size_gib < m.DiskSizeGiB) return fail("disk shrinking is not supported");
    // A boot disk not made yet is made at the manifest's size when the VM
    // next starts.
    const std::string boot = e.Paths().VMDiskDir(m.ID) + "/disk.qcow2";
    if (KILN_TRY(storage::Exists(boot))) KILN_TRY(e.ResizeDisk(ctx, m.ID, boot, *p.disk_size_gib));
    m.DiskSizeGiB = *p.disk_size_gib;
  }
  if (p.autostart) m.Autostart = *p.autostart;
  if (p.tags) m.Tags = engine::normalizeTags(*p.tags);
  return e.VMStore().Save(m);
}

Status PowerOffHost(const Context& ctx, engine::Engine& e, platform::CommandRunner& runner, bool force) {
  return powerHost(ctx, e, runner, platform::HostPowerMode::PowerOff, force);
}

Status RebootHost(const Context& ctx, engine::Engine& e, platform::CommandRunner& runner, bool force) {
  return powerHost(ctx, e, runner, platform::HostPowerMode::Reboot, force);
}

}  // namespace kiln::modules::hardware
