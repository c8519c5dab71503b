#include "cli/root.h"

#include <cstdio>
#include <cstdlib>

#include "cli/format.h"
#include "cli/pull_progress.h"
#include "cli/serve.h"

#include "auth/accounts.h"
#include "config/paths.h"
#include "db/db.h"
#include "config/settings.h"
#include "core/log.h"
#include "core/text.h"
#include "engine/engine.h"
#include "image/image.h"
#include "manifest/network_store.h"
#include "manifest/store.h"
#include "model/types.h"
#include "platform/platform.h"
#include "storage/storage.h"

namespace kiln::cli {

const ErrorTag kNotImplemented{"not implemented yet"};

namespace {

// The operation behind a command belongs to a part of kiln that is not
// built yet: say so plainly instead of pretending.
std::unexpected<Error> notImplemented(const Invocation& inv) {
  std::string path = inv.cmd.path();
  path = path.substr(path.find(' ') + 1);
  return fail(fmt::format("{}: not implemented yet", path), &kNotImplemented);
}

Command& leaf(Command& parent, std::string use, std::string shortText, ArgRule rule, RunFn run) {
  auto c = std::make_unique<Command>(std::move(use), std::move(shortText));
  c->args = rule;
  c->run = std::move(run);
  return parent.add(std::move(c));
}

Command& group(Command& parent, std::string use, std::string shortText) {
  return parent.add(std::make_unique<Command>(std::move(use), std::move(shortText)));
}

RunFn pending() {
  return [](Invocation& inv) -> Status { return notImplemented(inv); };
}

Status requirePair(const std::string& cert, const std::string& key) {
  if (cert.empty() != key.empty()) return fail("--tls-cert and --tls-key must be provided together");
  return {};
}

// Every flag variable of the tree; owned by the root command's closures.
struct Flags {
  // serve
  std::string serveAddr, serveDevDir, serveTLSCert, serveTLSKey, redisURL;
  bool serveReconcile = true, serveTLS = true;
  // install
  std::string installAddr, installHelper, installTLSCert, installTLSKey;
  // network-port
  std::string portRunDir, portBridge;
  int64_t portUID = -1, portGID = -1;
  // vm new
  std::string vmImage, vmNetwork, vmGuestConfig;
  int64_t vmCPUs = 2, vmMemory = 2048, vmDiskSize = 20;
  std::vector<std::string> vmAddresses;
  bool vmAutostart = false;
  // vm stop
  std::chrono::nanoseconds stopTimeout{};
  // vm restore, snapshot
  bool restoreAsNew = false, snapshotRAM = false;
  // usb list
  bool usbJSON = false;
  // user
  std::string userPassword, userRole, passwdPassword;
  // networks new
  std::string netMode, netUplink, netParent, netAddress, netDevice;
  int64_t netTag = 0;
  std::vector<std::string> netMembers, netVLANs;
  bool applyDryRun = false;
  // service
  std::string svcAddr, svcTLSCert, svcTLSKey, rotateLogDir;
};

// Parses "PARENT:TAG" values of --vlan into VLAN members (not borrowed, no
// device yet).
Result<std::vector<model::VLAN>> parseVLANFlags(const std::vector<std::string>& values) {
  std::vector<model::VLAN> out;
  for (const auto& v : values) {
    auto colon = v.find(':');
    auto invalid = [&] { return failf("invalid VLAN {}; use PARENT:TAG with tag 1..4094", quote(v)); };
    if (colon == std::string::npos) return invalid();
    std::string tagText = v.substr(colon + 1);
    if (tagText.empty() || tagText.size() > 9 || tagText.find_first_not_of("0123456789") != std::string::npos) {
      return invalid();
    }
    int tag = std::stoi(tagText);
    if (tag < 1 || tag > 4094) return invalid();
    model::VLAN vlan;
    vlan.Parent = v.substr(0, colon);
    vlan.Tag = tag;
    out.push_back(std::move(vlan));
  }
  return out;
}

// Resolves the VM reference in the manifest store (an unknown reference
// fails there) before the operation itself.
RunFn resolveVMThenPending(CLIConfig& cfg) {
  return [&cfg](Invocation& inv) -> Status {
    KILN_TRY(manifest::NewStore(cfg.Paths->VMsDir()).Resolve(inv.args[0]));
    return notImplemented(inv);
  };
}

void addVMCommands(Command& root, CLIConfig& cfg, Flags& f) {
  Command& vm = group(root, "vm", "manage virtual machines");

  Command& create = leaf(vm, "new NAME", "create a VM manifest", ArgRule::exact(1), [&cfg, &f](Invocation& inv) -> Status {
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
    engine::Engine e(*cfg.Paths);
    model::VMManifest m = KILN_TRY(e.CreateVM(inv.ctx, params, {}));
    inv.ctx.logger().info("vm created",
                          {{"vm", m.Name}, {"id", m.ID}, {"manifest", cfg.Paths->ManifestPath(m.ID)}});
    return {};
  });
  create.stringFlag(&f.vmImage, "image", 0, "ubuntu-24.04-arm64", "base cloud image");
  create.intFlag(&f.vmCPUs, "cpus", 0, 2, "number of vCPUs");
  create.intFlag(&f.vmMemory, "memory", 0, 2048, "memory in MiB");
  create.intFlag(&f.vmDiskSize, "disk-size", 0, 20, "virtual disk size in GiB");
  create.stringFlag(&f.vmNetwork, "network", 0, "", "kiln network to attach (empty = user-mode NAT)");
  create.listFlag(&f.vmAddresses, "address", "static guest IPv4/IPv6 CIDRs (default DHCP)");
  create.boolFlag(&f.vmAutostart, "autostart", 0, false, "start this VM automatically on kiln reconcile");
  create.stringFlag(&f.vmGuestConfig, "guest-config", 0, "",
                    "cloud-init user-data or Butane file applied on first boot (default: no provisioning)");

  Command& usb = group(vm, "usb", "manage session and persistent USB attachments");
  leaf(usb, "list VM", "", ArgRule::exact(1), pending());
  leaf(usb, "attach VM DEVICE-ID", "attach a device from kiln usb list", ArgRule::exact(2), pending());
  leaf(usb, "detach VM ATTACHMENT-ID", "release a device after ejecting it in the guest", ArgRule::exact(2),
       pending());
  leaf(usb, "assign VM DEVICE-ID", "persist a device to the manifest so it reattaches on every start",
       ArgRule::exact(2), pending());
  leaf(usb, "unassign VM VENDOR:PRODUCT[:SERIAL]", "remove a persistent assignment from the manifest",
       ArgRule::exact(2), pending());
  leaf(usb, "assigned VM", "list persistent USB assignments in the manifest", ArgRule::exact(1), pending());

  leaf(vm, "list", "list VMs with their state", ArgRule::any(), [&cfg](Invocation& inv) -> Status {
    engine::Engine e(*cfg.Paths);
    auto views = KILN_TRY(e.ListVMs(inv.ctx));
    fmt::print(inv.out, "{:<36}  {:<16}  {:<9}  {:<9}  {}\n", "ID", "NAME", "AUTOSTART", "STATE", "PID");
    for (const auto& v : views) {
      fmt::print(inv.out, "{:<36}  {:<16}  {:<9}  {:<9}  {}\n", v.manifest.ID, v.manifest.Name,
                 v.manifest.Autostart ? "yes" : "no", v.phase, v.pid > 0 ? std::to_string(v.pid) : "-");
    }
    return {};
  });
  leaf(vm, "edit REF", "edit a VM manifest in $EDITOR and save on exit", ArgRule::exact(1), resolveVMThenPending(cfg));
  leaf(vm, "start REF", "boot a VM under HVF", ArgRule::exact(1), [&cfg](Invocation& inv) -> Status {
    engine::Engine e(*cfg.Paths);
    model::VMManifest m = KILN_TRY(e.VMStore().Resolve(inv.args[0]));
    auto started = KILN_TRY(e.StartVM(inv.ctx, m.ID));
    inv.ctx.logger().info("vm running",
                          {{"vm", m.Name}, {"pid", started.pid}, {"serial", e.Runtime().SerialLogPath(m.ID)}});
    return {};
  });
  Command& stop = leaf(vm, "stop REF", "shut down a VM", ArgRule::exact(1), [&cfg, &f](Invocation& inv) -> Status {
    engine::Engine e(*cfg.Paths);
    KILN_TRY(e.StopVM(inv.ctx, inv.args[0], std::chrono::duration_cast<std::chrono::milliseconds>(f.stopTimeout)));
    inv.ctx.logger().info("vm stopped", {{"vm", inv.args[0]}});
    return {};
  });
  stop.durationFlag(&f.stopTimeout, "timeout", std::chrono::seconds(30), "graceful shutdown timeout");
  leaf(vm, "status REF", "show a VM's runtime status", ArgRule::exact(1), [&cfg](Invocation& inv) -> Status {
    engine::Engine e(*cfg.Paths);
    auto st = KILN_TRY(e.StatusVM(inv.args[0]));
    if (st.pid > 0) {
      fmt::print(inv.out, "{}\t{}\tpid {}\n", st.manifest.Name, st.phase, st.pid);
    } else {
      fmt::print(inv.out, "{}\t{}\n", st.manifest.Name, st.phase);
    }
    return {};
  });
  leaf(vm, "console REF", "attach to a VM's serial console (Ctrl+A Q to quit)", ArgRule::exact(1),
       [&cfg](Invocation& inv) -> Status {
         engine::Engine e(*cfg.Paths);
         return e.ConsoleVM(inv.args[0]);
       });
  leaf(vm, "backup REF", "snapshot a VM's disks into the kiln backups folder (works while running)",
       ArgRule::exact(1), pending());
  leaf(vm, "backups REF", "list a VM's backups", ArgRule::exact(1), pending());
  Command& restore = leaf(
      vm, "restore REF TIMESTAMP",
      "restore a VM from a backup (replaces the VM in place, or creates a new one with --as-new)",
      ArgRule::exact(2), pending());
  restore.boolFlag(&f.restoreAsNew, "as-new", 0, false,
                   "restore into a brand new VM instead of replacing the existing one");
  leaf(vm, "backup-rm REF TIMESTAMP", "delete a VM backup", ArgRule::exact(2), pending());
  leaf(vm, "backup-prune REF", "delete the backups the VM's retention rules do not keep", ArgRule::exact(1),
       pending());
  leaf(vm, "rename REF NAME", "rename a VM (its uuid stays the same)", ArgRule::exact(2), pending());

  Command& snap = group(vm, "snapshot", "manage VM snapshots");
  Command& snapCreate =
      leaf(snap, "create REF TAG", "create a snapshot (include the live RAM state with --ram while running)",
           ArgRule::exact(2), pending());
  snapCreate.boolFlag(&f.snapshotRAM, "ram", 0, false, "include the live RAM state (running VMs only)");
  leaf(snap, "list REF", "list a VM's snapshots", ArgRule::exact(1), pending());
  leaf(snap, "restore REF TAG", "restore a VM to a snapshot", ArgRule::exact(2), pending());
  leaf(snap, "rm REF TAG", "delete a VM snapshot", ArgRule::exact(2), pending());

  leaf(vm, "guest-agent REF", "show guest OS details reported by the qemu guest agent", ArgRule::exact(1),
       [&cfg](Invocation& inv) -> Status {
         engine::Engine e(*cfg.Paths);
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
    engine::Engine e(*cfg.Paths);
    KILN_TRY(e.DeleteVM(inv.ctx, inv.args[0]));
    inv.ctx.logger().info("vm destroyed", {{"vm", inv.args[0]}});
    return {};
  });
}

// The column that says where a network lands on the host.
std::string networkTarget(const model::NetworkManifest& n) {
  std::string target;
  if (n.Mode == model::kModeBridge) target = n.Device;
  else if (n.Mode == model::kModeBridged || n.Mode == model::kModeVmnetBridged) target = n.Uplink;
  else target = n.Group;
  return target.empty() ? "-" : target;
}

void addNetworkCommands(Command& root, CLIConfig& cfg, Flags& f) {
  Command& net = group(root, "networks", "manage VM networks");
  net.aliases = {"net", "network"};

  Command& create = leaf(net, "new NAME", "create a network manifest", ArgRule::exact(1),
                         [&f](Invocation& inv) -> Status {
                           KILN_TRY(parseVLANFlags(f.netVLANs));
                           return notImplemented(inv);
                         });
  create.aliases = {"create"};
  create.stringFlag(&f.netMode, "mode", 0, "bridge",
                    "network mode (bridge, vmnet-bridged, user, switch, vlan; bridged is a legacy alias)");
  create.stringFlag(&f.netUplink, "uplink", 0, "", "physical uplink interface for vmnet-bridged mode, e.g. en0");
  create.stringFlag(&f.netParent, "parent", 0, "", "parent interface for standalone vlan mode");
  create.intFlag(&f.netTag, "tag", 0, 0, "tag 1..4094 for standalone vlan mode");
  create.stringFlag(&f.netAddress, "address", 0, "", "optional host IPv4 CIDR on the bridge");
  create.stringFlag(&f.netDevice, "device", 0, "", "attach to an existing native bridge instead of creating one");
  create.listFlag(&f.netMembers, "member", "existing interfaces to join to the bridge");
  create.listFlag(&f.netVLANs, "vlan", "native VLAN members, PARENT:TAG (repeatable)");

  leaf(net, "list", "list networks with their state", ArgRule::any(), [&cfg](Invocation& inv) -> Status {
    auto networks = KILN_TRY(vnet::NewStore(cfg.Paths->NetworksDir()).List());
    fmt::print(inv.out, "{:<36}  {:<16}  {:<8}  {}\n", "ID", "NAME", "MODE", "TARGET");
    for (const auto& n : networks) {
      fmt::print(inv.out, "{:<36}  {:<16}  {:<8}  {}\n", n.ID, n.Name, n.Mode, networkTarget(n));
    }
    return {};
  });
  leaf(net, "edit REF", "edit a network manifest in $EDITOR and save on exit", ArgRule::exact(1),
       [&cfg](Invocation& inv) -> Status {
         KILN_TRY(vnet::NewStore(cfg.Paths->NetworksDir()).Resolve(inv.args[0]));
         return notImplemented(inv);
       });
  Command& apply = leaf(net, "apply [REF]", "create and reconcile native bridges and VLAN members",
                        ArgRule::atMost(1), pending());
  apply.boolFlag(&f.applyDryRun, "dry-run", 0, false, "report changes without modifying host interfaces");
  leaf(net, "destroy REF", "tear down a network and delete its manifest", ArgRule::exact(1), pending());
}

// The accounts of the data directory's database.
Result<auth::Accounts> openAccounts(const Invocation& inv, const CLIConfig& cfg) {
  db::DB database = KILN_TRY(db::Shared(inv.ctx, cfg.Paths->DBPath()));
  return auth::Accounts(std::move(database));
}

void addUserCommands(Command& root, CLIConfig& cfg, Flags& f) {
  Command& user = group(root, "user", "manage web UI accounts");
  Command& add = leaf(user, "add USERNAME", "create a web UI account", ArgRule::exact(1),
                      [&cfg, &f](Invocation& inv) -> Status {
                        if (f.userPassword.empty()) return fail("--password is required");
                        auth::Accounts accounts = KILN_TRY(openAccounts(inv, cfg));
                        KILN_TRY(accounts.AddUser(inv.ctx, inv.args[0], f.userPassword, f.userRole));
                        inv.ctx.logger().info("user created", {{"user", inv.args[0]}, {"role", f.userRole}});
                        return {};
                      });
  add.stringFlag(&f.userPassword, "password", 0, "", "account password");
  add.stringFlag(&f.userRole, "role", 0, "admin", "account role (admin or viewer)");
  leaf(user, "list", "list web UI accounts", ArgRule::any(), [&cfg](Invocation& inv) -> Status {
    auth::Accounts accounts = KILN_TRY(openAccounts(inv, cfg));
    for (const auto& u : KILN_TRY(accounts.ListUsers(inv.ctx))) fmt::print(inv.out, "{:<20}  {}\n", u.Username, u.Role);
    return {};
  });
  Command& passwd = leaf(user, "passwd USERNAME", "change an account password", ArgRule::exact(1),
                         [&cfg, &f](Invocation& inv) -> Status {
                           if (f.passwdPassword.empty()) return fail("--password is required");
                           auth::Accounts accounts = KILN_TRY(openAccounts(inv, cfg));
                           KILN_TRY(accounts.SetPassword(inv.ctx, inv.args[0], f.passwdPassword));
                           inv.ctx.logger().info("password updated", {{"user", inv.args[0]}});
                           return {};
                         });
  passwd.stringFlag(&f.passwdPassword, "password", 0, "", "new password");
  leaf(user, "rm USERNAME", "delete a web UI account", ArgRule::exact(1), [&cfg](Invocation& inv) -> Status {
    auth::Accounts accounts = KILN_TRY(openAccounts(inv, cfg));
    KILN_TRY(accounts.DeleteUser(inv.ctx, inv.args[0]));
    inv.ctx.logger().info("user deleted", {{"user", inv.args[0]}});
    return {};
  });
}

void addServiceCommands(Command& root, Flags& f) {
  Command& svc = group(root, "service", "manage the kiln launchd system daemon");
  Command& install = leaf(svc, "install", "write the launchd plists and load the daemon", ArgRule::none(),
                          [&f](Invocation& inv) -> Status {
                            KILN_TRY(requirePair(f.svcTLSCert, f.svcTLSKey));
                            return notImplemented(inv);
                          });
  install.stringFlag(&f.svcAddr, "addr", 0, ":8080", "listen address for the web UI and API");
  install.stringFlag(&f.svcTLSCert, "tls-cert", 0, "",
                     "TLS certificate for the daemon to serve (default: self-signed, generated in the data dir)");
  install.stringFlag(&f.svcTLSKey, "tls-key", 0, "", "TLS private key matching --tls-cert");
  leaf(svc, "uninstall", "unload the daemon and remove the launchd plists", ArgRule::none(), pending());
  leaf(svc, "status", "print launchd status for the kiln daemons", ArgRule::none(), pending());
  Command& rotate = leaf(svc, "rotate-logs", "rotate service logs over 10 MiB (briefly restarts affected services)",
                         ArgRule::none(), pending());
  rotate.persistentPreRun = RunFn{};  // never touches the data directory
  rotate.stringFlag(&f.rotateLogDir, "log-dir", 0, platform::defaultLogDir(), "service log directory");
}

void addImageCommands(Command& root, CLIConfig& cfg) {
  Command& images = group(root, "image", "manage cached guest cloud images");
  leaf(images, "pull NAME", "download and cache a guest cloud image", ArgRule::exact(1),
       [&cfg](Invocation& inv) -> Status {
         image::Image img = KILN_TRY(image::Lookup(inv.args[0]));
         const std::string mirror = KILN_TRY(image::ResolveMirror(*cfg.Paths));
         auto progress = std::make_shared<PullProgress>(inv.err, img.Name, inv.ctx.logger());
         Context ctx = inv.ctx;
         if (progress->terminal()) ctx = ctx.withLogger(inv.ctx.logger().withSink(progress));
         image::PullOptions opts{.mirror = mirror, .progress = [progress](uint64_t received, uint64_t total) {
                                   progress->update(received, total);
                                 }};
         auto path = image::PullContext(ctx, cfg.Paths->ImagesDir(), img, opts);
         progress->finish();
         if (!path) return fail(std::move(path).error());
         inv.ctx.logger().info("image cached", {{"path", *path}});
         return {};
       });
  leaf(images, "list", "list known images in the catalog", ArgRule::any(), [&cfg](Invocation& inv) -> Status {
    const std::string mirror = KILN_TRY(image::ResolveMirror(*cfg.Paths));
    for (const auto& img : image::Builtin()) fmt::print(inv.out, "{:<22} {}\n", img.Name, image::DownloadURL(img, mirror));
    return {};
  });
}

}  // namespace

std::unique_ptr<Command> newRootCommand(CLIConfig& cfg) {
  auto flags = std::make_shared<Flags>();
  Flags& f = *flags;
  auto root = std::make_unique<Command>("kiln", "lightweight macOS VMM (qemu + Apple Hypervisor.framework)");
  root->version = VERSION;
  root->stringFlag(&cfg.LogLevel, "log-level", 'v', "info", "log level (debug, info, warn, error)", true);
  root->stringFlag(&cfg.DataDir, "data-dir", 0, "",
                   fmt::format("data directory (default $KILN_DATA_DIR or {})", platform::defaultDataDir()), true);

  // injectContext: level, data directory layout, and the context's logger.
  root->persistentPreRun = [&cfg, flags](Invocation& inv) -> Status {
    Level level = KILN_TRY(parseLevel(cfg.LogLevel));
    Logger::setGlobalLevel(level);
    config::Paths paths = KILN_TRY(config::Resolve(cfg.DataDir));
    KILN_TRY(paths.EnsureDirs());
    cfg.Paths = paths;
    inv.ctx = inv.ctx.withLogger(Logger::global().withLevel(level));
    return {};
  };

  leaf(*root, "version", "print version", ArgRule::any(), [](Invocation& inv) -> Status {
    fmt::print(inv.out, "{}\n", VERSION);
    return {};
  });

  addVMCommands(*root, cfg, f);

  Command& usb = group(*root, "usb", "list physical USB devices on this host");
  Command& usbList = leaf(usb, "list", "", ArgRule::none(), pending());
  usbList.boolFlag(&f.usbJSON, "json", 0, false, "print full inventory as JSON");

  addNetworkCommands(*root, cfg, f);

  Command& port = leaf(*root, "network-port", "", ArgRule::none(), pending());
  port.hidden = true;
  port.persistentPreRun = RunFn{};  // a port worker never touches the data directory
  port.stringFlag(&f.portRunDir, "run-dir", 0, "", "private VM runtime directory");
  port.stringFlag(&f.portBridge, "bridge", 0, "", "native bridge");
  port.intFlag(&f.portUID, "uid", 0, -1, "VM owner");
  port.intFlag(&f.portGID, "gid", 0, -1, "VM group");

  leaf(*root, "reconcile", "start autostart VMs and refresh the state cache", ArgRule::none(),
       [&cfg](Invocation& inv) -> Status {
         engine::Engine e(*cfg.Paths);
         return e.Reconcile(inv.ctx);
       });

  addUserCommands(*root, cfg, f);

  Command& serve = leaf(*root, "serve", "start the web UI and HTTP API", ArgRule::any(),
                        [&cfg, &f](Invocation& inv) -> Status {
                          KILN_TRY(requirePair(f.serveTLSCert, f.serveTLSKey));
                          ServeOptions opts;
                          opts.addr = f.serveAddr;
                          opts.devDir = f.serveDevDir;
                          opts.reconcile = f.serveReconcile;
                          opts.tls = f.serveTLS;
                          opts.tlsCert = f.serveTLSCert;
                          opts.tlsKey = f.serveTLSKey;
                          const char* adminPassword = std::getenv("KILN_ADMIN_PASSWORD");
                          opts.adminPassword = adminPassword ? adminPassword : "";
                          return Serve(inv.ctx, *cfg.Paths, opts);
                        });
  serve.stringFlag(&f.serveAddr, "addr", 0, ":8080", "listen address");
  serve.stringFlag(&f.serveDevDir, "dev-dir", 0, "", "serve static files from this directory instead of the embedded UI");
  serve.boolFlag(&f.serveReconcile, "reconcile", 0, true, "start autostart VMs and refresh the state cache on boot");
  serve.boolFlag(&f.serveTLS, "tls", 0, true, "serve over HTTPS (use --tls=false for plain HTTP in dev)");
  serve.stringFlag(&f.serveTLSCert, "tls-cert", 0, "",
                   "TLS certificate to serve, overriding tls in config.yaml (default: self-signed, generated in the data dir)");
  serve.stringFlag(&f.serveTLSKey, "tls-key", 0, "", "TLS private key matching --tls-cert");
  serve.stringFlag(&f.redisURL, "redis-url", 0, "", "ignored; jobs are stored in the SQLite database").deprecated =
      "jobs are stored in the SQLite database; remove the flag";

  Command& tls = group(*root, "tls", "inspect the certificates served by the web UI and API");
  leaf(tls, "status", "print the configured certificates and their expiry", ArgRule::none(),
       [&cfg](Invocation& inv) -> Status {
         auto settings = config::LoadSettings(*cfg.Paths);
         if (!settings) return fail(settings.error().wrap("read " + cfg.Paths->ConfigPath()));
         return notImplemented(inv);
       });

  addServiceCommands(*root, f);

  Command& install = leaf(*root, "install", "install the binaries, generate a TLS certificate, and load the daemon",
                          ArgRule::none(), [&f](Invocation& inv) -> Status {
                            if (!platform::isRoot()) return fail("install requires root; re-run with sudo");
                            KILN_TRY(requirePair(f.installTLSCert, f.installTLSKey));
                            return notImplemented(inv);
                          });
  install.stringFlag(&f.installAddr, "addr", 0, ":8080", "listen address for the web UI and API");
  install.stringFlag(&f.installHelper, "helper", 0, "",
                     "path to the kiln-net-helper binary (default: embedded, or alongside kiln)");
  install.stringFlag(&f.installTLSCert, "tls-cert", 0, "",
                     "TLS certificate for the daemon to serve (default: self-signed, generated in the data dir)");
  install.stringFlag(&f.installTLSKey, "tls-key", 0, "", "TLS private key matching --tls-cert");

  addImageCommands(*root, cfg);

  addBuiltins(*root);
  return root;
}

int run(const std::vector<std::string>& args) {
  Logger::setGlobalLevel(Level::Info);
  CLIConfig cfg;
  auto root = newRootCommand(cfg);
  auto st = execute(*root, args, Context::background(), stdout, stderr);
  std::fflush(stdout);
  if (!st) {
    fmt::print(stderr, "kiln: {}\n", st.error().message());
    return 1;
  }
  return 0;
}

}  // namespace kiln::cli
