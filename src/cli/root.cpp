#include "cli/root.h"

#include <cstdio>
#include <cstdlib>

#include "cli/format.h"
#include "cli/pull_progress.h"
#include "cli/serve.h"
#include "cli/tree.h"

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

const ErrorTag kNotImplemented{"not implemented yet", ErrorKind::NotImplemented};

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

namespace {

Status requirePair(const std::string& cert, const std::string& key) {
  if (cert.empty() != key.empty()) return fail("--tls-cert and --tls-key must be provided together");
  return {};
}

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

// The column that says where a network lands on the host.
std::string networkTarget(const model::NetworkManifest& n) {
  std::string target;
  if (n.Mode == model::kModeBridge) target = n.Device;
  else if (n.Mode == model::kModeBridged || n.Mode == model::kModeVmnetBridged) target = n.Uplink;
  else target = n.Group;
  return target.empty() ? "-" : target;
}

void addNetworkCommands(Command& root, CLIConfig& cfg) {
  Command& net = group(root, "networks", "manage VM networks");
  struct Flags {
    std::string netMode, netUplink, netParent, netAddress, netDevice;
    int64_t netTag = 0;
    std::vector<std::string> netMembers, netVLANs;
    bool applyDryRun = false;
  };
  Flags& f = net.keep<Flags>();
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

void addUserCommands(Command& root, CLIConfig& cfg) {
  Command& user = group(root, "user", "manage web UI accounts");
  struct Flags {
    std::string userPassword, userRole, passwdPassword;
  };
  Flags& f = user.keep<Flags>();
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

void addServiceCommands(Command& root) {
  Command& svc = group(root, "service", "manage the kiln launchd system daemon");
  struct Flags {
    std::string svcAddr, svcTLSCert, svcTLSKey, rotateLogDir;
  };
  Flags& f = svc.keep<Flags>();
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

}  // namespace

std::unique_ptr<Command> newRootCommand(CLIConfig& cfg) {
  auto root = std::make_unique<Command>("kiln", "lightweight macOS VMM (qemu + Apple Hypervisor.framework)");
  // The variables of the root's own leaf commands' flags.
  struct Flags {
    std::string serveAddr, serveDevDir, serveTLSCert, serveTLSKey, redisURL;
    bool serveReconcile = true, serveTLS = true;
    std::string installAddr, installHelper, installTLSCert, installTLSKey;
    std::string portRunDir, portBridge;
    int64_t portUID = -1, portGID = -1;
    bool usbJSON = false;
  };
  Flags& f = root->keep<Flags>();
  root->version = VERSION;
  root->stringFlag(&cfg.LogLevel, "log-level", 'v', "info", "log level (debug, info, warn, error)", true);
  root->stringFlag(&cfg.DataDir, "data-dir", 0, "",
                   fmt::format("data directory (default $KILN_DATA_DIR or {})", platform::defaultDataDir()), true);

  // injectContext: level, data directory layout, and the context's logger.
  root->persistentPreRun = [&cfg](Invocation& inv) -> Status {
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

  for (const auto& m : cfg.modules) {
    if (m.commands) m.commands(*root, cfg);
  }

  Command& usb = group(*root, "usb", "list physical USB devices on this host");
  Command& usbList = leaf(usb, "list", "", ArgRule::none(), pending());
  usbList.boolFlag(&f.usbJSON, "json", 0, false, "print full inventory as JSON");

  addNetworkCommands(*root, cfg);

  Command& port = leaf(*root, "network-port", "", ArgRule::none(), pending());
  port.hidden = true;
  port.persistentPreRun = RunFn{};  // a port worker never touches the data directory
  port.stringFlag(&f.portRunDir, "run-dir", 0, "", "private VM runtime directory");
  port.stringFlag(&f.portBridge, "bridge", 0, "", "native bridge");
  port.intFlag(&f.portUID, "uid", 0, -1, "VM owner");
  port.intFlag(&f.portGID, "gid", 0, -1, "VM group");

  addUserCommands(*root, cfg);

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
                          opts.modules = cfg.modules;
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

  addServiceCommands(*root);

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

  addBuiltins(*root);
  return root;
}

int run(const std::vector<std::string>& args, modules::ModuleList modules) {
  Logger::setGlobalLevel(Level::Info);
  CLIConfig cfg;
  cfg.modules = modules;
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
