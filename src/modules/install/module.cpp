#include "modules/install/module.h"

#include "cli/root.h"
#include "cli/tree.h"
#include "manifest/network_store.h"
#include "manifest/store.h"
#include "platform/platform.h"

namespace kiln::modules::install {

namespace {

using cli::ArgRule;
using cli::Command;
using cli::Invocation;
using cli::RunFn;
using cli::leaf;
using cli::pending;

void addServiceCommands(Command& root) {
  Command& svc = cli::group(root, "service", "manage the kiln launchd system daemon");
  struct Flags {
    std::string svcAddr, svcTLSCert, svcTLSKey, rotateLogDir;
  };
  Flags& f = svc.keep<Flags>();
  Command& install = leaf(svc, "install", "write the launchd plists and load the daemon", ArgRule::none(),
                          [&f](Invocation& inv) -> Status {
                            KILN_TRY(cli::requireTLSPair(f.svcTLSCert, f.svcTLSKey));
                            return cli::notImplemented(inv);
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

void addInstallCommand(Command& root) {
  struct Flags {
    std::string addr, helper, tlsCert, tlsKey;
  };
  Flags& f = root.keep<Flags>();
  Command& install = leaf(root, "install", "install the binaries, generate a TLS certificate, and load the daemon",
                          ArgRule::none(), [&f](Invocation& inv) -> Status {
                            if (!platform::isRoot()) return fail("install requires root; re-run with sudo");
                            KILN_TRY(cli::requireTLSPair(f.tlsCert, f.tlsKey));
                            return cli::notImplemented(inv);
                          });
  install.stringFlag(&f.addr, "addr", 0, ":8080", "listen address for the web UI and API");
  install.stringFlag(&f.helper, "helper", 0, "",
                     "path to the kiln-net-helper binary (default: embedded, or alongside kiln)");
  install.stringFlag(&f.tlsCert, "tls-cert", 0, "",
                     "TLS certificate for the daemon to serve (default: self-signed, generated in the data dir)");
  install.stringFlag(&f.tlsKey, "tls-key", 0, "", "TLS private key matching --tls-cert");
}

// The editors resolve the manifest they would open before saying they are
// not built yet (an unknown reference fails there).
void addEditCommands(Command& root, cli::CLIConfig& cfg) {
  Command& vm = cli::joinGroup(root, "vm", "manage virtual machines");
  leaf(vm, "edit REF", "edit a VM manifest in $EDITOR and save on exit", ArgRule::exact(1),
       [&cfg](Invocation& inv) -> Status {
         KILN_TRY(manifest::NewStore(cfg.Paths->VMsDir()).Resolve(inv.args[0]));
         return cli::notImplemented(inv);
       });
  Command& networks = cli::joinGroup(root, "networks", "manage VM networks");
  leaf(networks, "edit REF", "edit a network manifest in $EDITOR and save on exit", ArgRule::exact(1),
       [&cfg](Invocation& inv) -> Status {
         KILN_TRY(vnet::NewStore(cfg.Paths->NetworksDir()).Resolve(inv.args[0]));
         return cli::notImplemented(inv);
       });
}

void addCommands(Command& root, cli::CLIConfig& cfg) {
  addServiceCommands(root);
  addInstallCommand(root);
  addEditCommands(root, cfg);
}

}  // namespace

const Module& module() {
  static const Module m{
      .name = "install",
      .commands = addCommands,
  };
  return m;
}

}  // namespace kiln::modules::install
