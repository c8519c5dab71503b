/*
 * Builds the command tree for VMs, cached images and the reconcile, and prints what the commands
 * return. The VM commands and "reconcile" open an Engine in the command's own process when they
 * run and call it directly, without a job queue. The image commands work on the image catalog and
 * the cache directory and need no Engine. Handlers capture the CLIConfig by reference, so it must
 * outlive the command tree and have its paths set before a command runs. Errors leave a handler
 * through KILN_TRY as its Status.
 */
#include "modules/vm/commands.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/format.h"
#include "cli/pull_progress.h"
#include "cli/root.h"
#include "cli/tree.h"
#include "engine/engine.h"
#include "image/image.h"
#include "manifest/store.h"
#include "model/types.h"
#include "storage/storage.h"

namespace kiln::modules::vm {

using cli::ArgRule;
using cli::CLIConfig;
using cli::Command;
using cli::Invocation;
using cli::group;
using cli::leaf;
using cli::humanBytes;
using cli::PullProgress;

namespace {

// The Engine of the data directory, with the modules' services.
std::unique_ptr<engine::Engine> openEngine(const CLIConfig& cfg) {
  // Called inside the handlers and not while the tree is built, so registering commands never
  // dereferences cfg.Paths.
  return std::make_unique<engine::Engine>(*cfg.Paths, engineServices(cfg.modules));
}

// Adds the "vm" group. The flag values of "new" and "stop" share one Flags struct, which the
// handlers read when they run, after the flags have been bound further down.
void addVMGroup(Command& root, CLIConfig& cfg) {
  Command& vm = group(root, "vm", "manage virtual machines");
  struct Flags {
    std::string vmImage, vmNetwork, vmGuestConfig;
    int64_t vmCPUs = 2, vmMemory = 2048, vmDiskSize = 20;
    std::vector<std::string> vmAddresses;
    bool vmAutostart = false;
    std::chrono::nanoseconds stopTimeout{};
  };
  // The handlers and the flag bindings refer to this struct after this function has returned, so
  // it is kept by the command and cannot be a local variable.
  Flags& f = vm.keep<Flags>();

  Command& create = leaf(vm, "new NAME", "create a VM manifest", ArgRule::exact(1), [&cfg, &f](Invocation& inv) -> Status {
    // Stays empty without --guest-config, which is how the Engine is told that no guest setup was
    // given. An empty file differs: it gives a setup in raw mode with an empty document.
    std::optional<model::GuestSetup> setup;
    if (!f.vmGuestConfig.empty()) {
      // The file's text becomes the guest setup's raw document.
      auto text = storage::ReadFile(f.vmGuestConfig);
      if (!text) return fail(text.error().wrap("read guest config"));
      setup = model::GuestSetup{};
      setup->Mode = "raw";
      setup->Raw = *text;
    }
    engine::CreateVMParams params;
    params.name = inv.args[0];
    params.image = f.vmImage;
    params.cpus = static_cast<int>(f.vmCPUs);
    params.memory_mib = static_cast<int>(f.vmMemory);
    params.disk_size_gib = static_cast<int>(f.vmDiskSize);
    params.network = f.vmNetwork;
    params.addresses = f.vmAddresses;
    params.autostart = f.vmAutostart;
    params.guest_setup = setup;
    // The unique_ptr holds the Engine for the length of the handler; e is only a shorter way to
    // reach it.
    auto owned = openEngine(cfg);
    engine::Engine& e = *owned;
    // The last argument is the list of SSH public keys. The API route fills it from the caller's
    // account; this command has no account and passes none.
    model::VMManifest m = KILN_TRY(e.CreateVM(inv.ctx, params, {}));
    inv.ctx.logger().info("vm created",
                          {{"vm", m.Name}, {"id", m.ID}, {"manifest", cfg.Paths->ManifestPath(m.ID)}});
    return {};
  });
  // The defaults given to the flags repeat those of the Flags members; change both together.
  create.stringFlag(&f.vmImage, "image", 0, "ubuntu-24.04-arm64", "base cloud image");
  create.intFlag(&f.vmCPUs, "cpus", 0, 2, "number of vCPUs");
  create.intFlag(&f.vmMemory, "memory", 0, 2048, "memory in MiB");
  create.intFlag(&f.vmDiskSize, "disk-size", 0, 20, "virtual disk size in GiB");
  create.stringFlag(&f.vmNetwork, "network", 0, "", "kiln network to attach (empty = user-mode NAT)");
  create.listFlag(&f.vmAddresses, "address", "static guest IPv4/IPv6 CIDRs (default DHCP)");
  create.boolFlag(&f.vmAutostart, "autostart", 0, false, "start this VM automatically on kiln reconcile");
  create.stringFlag(&f.vmGuestConfig, "guest-config", 0, "",
                    "cloud-init user-data or Butane file applied on first boot (default: no provisioning)");

  // Prints the table in one pass and the reasons for invalid manifests in a second, so the rows on
  // standard output stay together. The command succeeds even when some manifests are invalid.
  leaf(vm, "list", "list VMs with their state", ArgRule::any(), [&cfg](Invocation& inv) -> Status {
    auto owned = openEngine(cfg);
    engine::Engine& e = *owned;
    auto views = KILN_TRY(e.ListVMs(inv.ctx));
    fmt::print(inv.out, "{:<36}  {:<16}  {:<9}  {:<9}  {}\n", "ID", "NAME", "AUTOSTART", "STATE", "PID");
    for (const auto& v : views) {
      // The autostart setting of a manifest that did not load is unknown, so the column shows "-"
      // and not "no".
      const char* autostart = v.invalid() ? "-" : v.manifest.Autostart ? "yes" : "no";
      fmt::print(inv.out, "{:<36}  {:<16}  {:<9}  {:<9}  {}\n", v.manifest.ID, v.manifest.Name, autostart, v.phase,
                 v.pid > 0 ? std::to_string(v.pid) : "-");
    }
    // A VM whose manifest does not load is listed as invalid; its file and
    // the reason follow on standard error.
    for (const auto& v : views) {
      if (v.invalid()) fmt::print(inv.err, "{}: {}\n", v.file, v.error);
    }
    return {};
  });
  // Resolves REF to a manifest first, because the start is made by id and the log line needs the
  // name and the serial log's path.
  leaf(vm, "start REF", "boot a VM under HVF", ArgRule::exact(1), [&cfg](Invocation& inv) -> Status {
    auto owned = openEngine(cfg);
    engine::Engine& e = *owned;
    model::VMManifest m = KILN_TRY(e.VMStore().Resolve(inv.args[0]));
    auto started = KILN_TRY(e.StartVM(inv.ctx, m.ID));
    inv.ctx.logger().info("vm running",
                          {{"vm", m.Name}, {"pid", started.pid}, {"serial", e.Runtime().SerialLogPath(m.ID)}});
    return {};
  });
  Command& stop = leaf(vm, "stop REF", "shut down a VM", ArgRule::exact(1), [&cfg, &f](Invocation& inv) -> Status {
    auto owned = openEngine(cfg);
    engine::Engine& e = *owned;
    // The flag holds nanoseconds and the Engine takes milliseconds: the default of 30 s is passed
    // as 30000. The cast truncates, so anything under one millisecond becomes 0.
    KILN_TRY(e.StopVM(inv.ctx, inv.args[0], std::chrono::duration_cast<std::chrono::milliseconds>(f.stopTimeout)));
    inv.ctx.logger().info("vm stopped", {{"vm", inv.args[0]}});
    return {};
  });
  // The member itself starts at zero; the 30 seconds come from this default.
  stop.durationFlag(&f.stopTimeout, "timeout", std::chrono::seconds(30), "graceful shutdown timeout");
  leaf(vm, "status REF", "show a VM's runtime status", ArgRule::exact(1), [&cfg](Invocation& inv) -> Status {
    auto owned = openEngine(cfg);
    engine::Engine& e = *owned;
    auto st = KILN_TRY(e.StatusVM(inv.args[0]));
    // The pid column is left out, not printed as 0, when no process is running.
    if (st.pid > 0) {
      fmt::print(inv.out, "{}\t{}\tpid {}\n", st.manifest.Name, st.phase, st.pid);
    } else {
      fmt::print(inv.out, "{}\t{}\n", st.manifest.Name, st.phase);
    }
    return {};
  });
  leaf(vm, "console REF", "attach to a VM's serial console (Ctrl+A Q to quit)", ArgRule::exact(1),
       [&cfg](Invocation& inv) -> Status {
         auto owned = openEngine(cfg);
    engine::Engine& e = *owned;
         return e.ConsoleVM(inv.args[0]);
       });
  leaf(vm, "guest-agent REF", "show guest OS details reported by the qemu guest agent", ArgRule::exact(1),
       [&cfg](Invocation& inv) -> Status {
         auto owned = openEngine(cfg);
    engine::Engine& e = *owned;
         // An agent that does not answer is an error here and ends the command, whereas the API
         // route turns that case into a normal answer.
         auto info = KILN_TRY(e.GuestAgent(inv.ctx, inv.args[0]));
         fmt::print(inv.out, "agent version\t{}\n", info.Version);
         if (!info.Hostname.empty()) fmt::print(inv.out, "hostname\t{}\n", info.Hostname);
         if (info.OS) {
           fmt::print(inv.out, "os\t{}\n", info.OS->PrettyName);
           fmt::print(inv.out, "kernel\t{} {}\n", info.OS->KernelRelease, info.OS->Machine);
         }
         for (const auto& iface : info.Interfaces) {
           std::string addrs;
           for (const auto& a : iface.IPAddresses) {
             if (!addrs.empty()) addrs += ' ';
             addrs += fmt::format("{}/{}", a.Address, a.Prefix);
           }
           fmt::print(inv.out, "iface {}\t{}\n", iface.Name, addrs);
         }
         for (const auto& fs : info.Filesystems) {
           fmt::print(inv.out, "fs {}\t{}\t{} used of {}\n", fs.Mountpoint, fs.Type, humanBytes(fs.UsedBytes),
                      humanBytes(fs.TotalBytes));
         }
         return {};
       });
  leaf(vm, "destroy REF", "delete a stopped VM and its disks", ArgRule::exact(1), [&cfg](Invocation& inv) -> Status {
    auto owned = openEngine(cfg);
    engine::Engine& e = *owned;
    // REF goes to the Engine as typed, which does the lookup itself; the log line therefore shows
    // what the user typed, not the id.
    KILN_TRY(e.DeleteVM(inv.ctx, inv.args[0]));
    inv.ctx.logger().info("vm destroyed", {{"vm", inv.args[0]}});
    return {};
  });
}

// Adds the "image" group, which uses the image functions and the images directory directly.
void addImageCommands(Command& root, CLIConfig& cfg) {
  Command& images = group(root, "image", "manage cached guest cloud images");
  leaf(images, "pull NAME", "download and cache a guest cloud image", ArgRule::exact(1),
       [&cfg](Invocation& inv) -> Status {
         // An unknown name ends the command here, before the mirror is resolved or anything is
         // downloaded.
         image::Image img = KILN_TRY(image::Lookup(inv.args[0]));
         const std::string mirror = KILN_TRY(image::ResolveMirror(*cfg.Paths));
         // Shared, because the progress callback holds it and, on a terminal, the pull's logger
         // does too.
         auto progress = std::make_shared<PullProgress>(inv.err, img.Name, inv.ctx.logger());
         Context ctx = inv.ctx;
         // On a terminal the pull's log lines pass through the progress object, so one object
         // handles both the lines and the progress. Only the copied context changes; inv.ctx keeps
         // its own logger.
         if (progress->terminal()) ctx = ctx.withLogger(inv.ctx.logger().withSink(progress));
         image::PullOptions opts{.mirror = mirror, .progress = [progress](uint64_t received, uint64_t total) {
                                   progress->update(received, total);
                                 }};
         auto path = image::PullContext(ctx, cfg.Paths->ImagesDir(), img, opts);
         // Runs before the result is looked at, so the progress output is ended on failure too and
         // the next message comes after it.
         progress->finish();
         if (!path) return fail(std::move(path).error());
         inv.ctx.logger().info("image cached", {{"path", *path}});
         return {};
       });
  leaf(images, "list", "list known images in the catalog", ArgRule::any(), [&cfg](Invocation& inv) -> Status {
    const std::string mirror = KILN_TRY(image::ResolveMirror(*cfg.Paths));
    // Shows the address each image has on the mirror that "pull" would use; it does not tell
    // whether the image is cached.
    for (const auto& img : image::Builtin()) fmt::print(inv.out, "{:<22} {}\n", img.Name, image::DownloadURL(img, mirror));
    return {};
  });
}

}  // namespace

// Fills the tree only; no Engine is opened until a command runs.
void addCommands(Command& root, CLIConfig& cfg) {
  addVMGroup(root, cfg);
  addImageCommands(root, cfg);
  leaf(root, "reconcile", "start autostart VMs and refresh the state cache", ArgRule::none(),
       [&cfg](Invocation& inv) -> Status {
         // Reconciles in this process and waits for the result, unlike the daemon's boot work,
         // which is queued as a job.
         auto owned = openEngine(cfg);
    engine::Engine& e = *owned;
         return e.Reconcile(inv.ctx);
       });
}

}  // namespace kiln::modules::vm
