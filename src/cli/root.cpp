/*
 * Builds the kiln command tree, runs one command line against it and turns the result into an exit
 * code. Handlers are lambdas that run only after parsing, reading flag variables kept inside the
 * commands and the CLIConfig shared by the whole tree. Before a handler runs, the root's pre-run
 * hook sets the log level, resolves and creates the data directory layout, and stores it in
 * cfg.Paths, which the account, TLS and serve handlers dereference. Errors travel back as Status
 * values and are printed once, in run.
 */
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
#include "manifest/store.h"
#include "model/types.h"
#include "platform/platform.h"
#include "storage/storage.h"

namespace kiln::cli {

// notImplemented attaches this tag's address, so the error carries the NotImplemented kind as well
// as its text.
const ErrorTag kNotImplemented{"not implemented yet", ErrorKind::NotImplemented};

std::unexpected<Error> notImplemented(const Invocation& inv) {
  std::string path = inv.cmd.path();
  // Drops the root's name: "kiln service status" has its first space at index 4, so the text from
  // index 5, "service status", remains. Without a space, find gives npos, npos + 1 wraps to 0 and
  // the whole path stays.
  path = path.substr(path.find(' ') + 1);
  return fail(fmt::format("{}: not implemented yet", path), &kNotImplemented);
}

// The parent takes ownership. The returned reference stays usable for registering flags because
// the command is held by pointer and never moves.
Command& leaf(Command& parent, std::string use, std::string shortText, ArgRule rule, RunFn run) {
  auto c = std::make_unique<Command>(std::move(use), std::move(shortText));
  c->args = rule;
  c->run = std::move(run);
  return parent.add(std::move(c));
}

// A group leaves `run` empty, since it serves only to hold subcommands.
Command& group(Command& parent, std::string use, std::string shortText) {
  return parent.add(std::make_unique<Command>(std::move(use), std::move(shortText)));
}

// The command's name is taken from the invocation at run time, so one handler body suits every
// command that uses it.
RunFn pending() {
  return [](Invocation& inv) -> Status { return notImplemented(inv); };
}

namespace {

Status requirePair(const std::string& cert, const std::string& key) {
  // Both empty or both set passes. A certificate with an empty key compares false with true and
  // fails.
  if (cert.empty() != key.empty()) return fail("--tls-cert and --tls-key must be provided together");
  return {};
}

// The accounts of the data directory's database.
Result<auth::Accounts> openAccounts(const Invocation& inv, const CLIConfig& cfg) {
  // cfg.Paths is filled by the root's pre-run hook, so call this from a running handler, not while
  // the tree is being built.
  db::DB database = KILN_TRY(db::Shared(inv.ctx, cfg.Paths->DBPath()));
  return auth::Accounts(std::move(database));
}

// The handlers hold cfg by reference, so it must outlive the tree. Each one opens the accounts
// itself, after its own flag checks.
void addUserCommands(Command& root, CLIConfig& cfg) {
  Command& user = group(root, "user", "manage web UI accounts");
  struct Flags {
    std::string userPassword, userRole, passwdPassword;
  };
  // The struct lives as long as the `user` command, so the lambdas' references to it stay valid
  // after this function returns. `add` and `passwd` both have --password but use separate
  // variables, so neither registration touches the other's value.
  Flags& f = user.keep<Flags>();
  Command& add = leaf(user, "add USERNAME", "create a web UI account", ArgRule::exact(1),
                      [&cfg, &f](Invocation& inv) -> Status {
                        // Checked before the database is opened. An explicit --password "" is
                        // refused just like a missing flag.
                        if (f.userPassword.empty()) return fail("--password is required");
                        auth::Accounts accounts = KILN_TRY(openAccounts(inv, cfg));
                        KILN_TRY(accounts.AddUser(inv.ctx, inv.args[0], f.userPassword, f.userRole));
                        // Reached only once the account is stored; the record holds the name and
                        // role, not the password.
                        inv.ctx.logger().info("user created", {{"user", inv.args[0]}, {"role", f.userRole}});
                        return {};
                      });
  add.stringFlag(&f.userPassword, "password", 0, "", "account password");
  add.stringFlag(&f.userRole, "role", 0, "admin", "account role (admin or viewer)");
  leaf(user, "list", "list web UI accounts", ArgRule::any(), [&cfg](Invocation& inv) -> Status {
    auth::Accounts accounts = KILN_TRY(openAccounts(inv, cfg));
    // Names are padded to 20 columns, so a 5-character name gets 15 spaces before the two-space
    // gap. Longer names are not cut and push the role to the right.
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
                            // The pair is checked first, so a lone certificate or key is reported
                            // ahead of anything else.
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
  // An optional holding an empty function differs from an unset one: unset would fall through to
  // the root's hook, which creates the data directories.
  rotate.persistentPreRun = RunFn{};  // never touches the data directory
  rotate.stringFlag(&f.rotateLogDir, "log-dir", 0, platform::defaultLogDir(), "service log directory");
}

}  // namespace

// cfg must outlive the returned tree, because flags write into it and handlers keep references to
// it. Nothing here may read cfg.Paths, which is set only when a command runs.
std::unique_ptr<Command> newRootCommand(CLIConfig& cfg) {
  auto root = std::make_unique<Command>("kiln", "lightweight macOS VMM (qemu + Apple Hypervisor.framework)");
  // The variables of the root's own leaf commands' flags.
  struct Flags {
    std::string serveAddr, serveDevDir, serveTLSCert, serveTLSKey, redisURL;
    bool serveReconcile = true, serveTLS = true;
    std::string installAddr, installHelper, installTLSCert, installTLSKey;
    bool usbJSON = false;
  };
  // `serve` and `install` share flag names such as --addr and --tls-cert, so each has its own
  // variables here.
  Flags& f = root->keep<Flags>();
  root->version = VERSION;
  // The final `true` makes the flag persistent, so subcommands accept it too. The short form -v
  // belongs to the log level, not to the version.
  root->stringFlag(&cfg.LogLevel, "log-level", 'v', "info", "log level (debug, info, warn, error)", true);
  root->stringFlag(&cfg.DataDir, "data-dir", 0, "",
                   fmt::format("data directory (default $KILN_DATA_DIR or {})", platform::defaultDataDir()), true);

  // injectContext: level, data directory layout, and the context's logger.
  root->persistentPreRun = [&cfg](Invocation& inv) -> Status {
    // An unknown level fails here, before any directory is created.
    Level level = KILN_TRY(parseLevel(cfg.LogLevel));
    Logger::setGlobalLevel(level);
    config::Paths paths = KILN_TRY(config::Resolve(cfg.DataDir));
    KILN_TRY(paths.EnsureDirs());
    // Stored only after EnsureDirs succeeds, so a handler that sees Paths can count on that step
    // having passed.
    cfg.Paths = paths;
    // Replaces the context in the invocation itself, which is where handlers get their logger.
    inv.ctx = inv.ctx.withLogger(Logger::global().withLevel(level));
    return {};
  };

  // There is no pre-run override here, so the root's hook still applies, unlike for `service
  // rotate-logs`.
  leaf(*root, "version", "print version", ArgRule::any(), [](Invocation& inv) -> Status {
    fmt::print(inv.out, "{}\n", VERSION);
    return {};
  });

  // Modules add their commands straight to the root and get the same cfg, so the lifetime rule
  // above holds for their handlers too. A module without a commands hook is skipped.
  for (const auto& m : cfg.modules) {
    if (m.commands) m.commands(*root, cfg);
  }

  Command& usb = group(*root, "usb", "list physical USB devices on this host");
  Command& usbList = leaf(usb, "list", "", ArgRule::none(), pending());
  usbList.boolFlag(&f.usbJSON, "json", 0, false, "print full inventory as JSON");

  addUserCommands(*root, cfg);

  Command& serve = leaf(*root, "serve", "start the web UI and HTTP API", ArgRule::any(),
                        [&cfg, &f](Invocation& inv) -> Status {
                          KILN_TRY(requirePair(f.serveTLSCert, f.serveTLSKey));
                          // Options are copied inside the handler because the flag variables hold
                          // the parsed values only by then.
                          ServeOptions opts;
                          opts.addr = f.serveAddr;
                          opts.devDir = f.serveDevDir;
                          opts.reconcile = f.serveReconcile;
                          opts.tls = f.serveTLS;
                          opts.tlsCert = f.serveTLSCert;
                          opts.tlsKey = f.serveTLSKey;
                          const char* adminPassword = std::getenv("KILN_ADMIN_PASSWORD");
                          // getenv returns null for an unset variable, which must not reach a
                          // string. Unset and empty therefore look the same to Serve.
                          opts.adminPassword = adminPassword ? adminPassword : "";
                          opts.modules = cfg.modules;
                          // A span owns nothing, so the embedded files must stay alive while the
                          // server runs.
                          opts.builtinUI = cfg.webUI;
                          return Serve(inv.ctx, *cfg.Paths, opts);
                        });
  serve.stringFlag(&f.serveAddr, "addr", 0, ":8080", "listen address");
  serve.stringFlag(&f.serveDevDir, "dev-dir", 0, "", "serve static files from this directory instead of the embedded UI");
  serve.boolFlag(&f.serveReconcile, "reconcile", 0, true, "start autostart VMs and refresh the state cache on boot");
  serve.boolFlag(&f.serveTLS, "tls", 0, true, "serve over HTTPS (use --tls=false for plain HTTP in dev)");
  serve.stringFlag(&f.serveTLSCert, "tls-cert", 0, "",
                   "TLS certificate to serve, overriding tls in config.yaml (default: self-signed, generated in the data dir)");
  serve.stringFlag(&f.serveTLSKey, "tls-key", 0, "", "TLS private key matching --tls-cert");
  // The flag still parses, but its value is not passed to ServeOptions. Registration returns the
  // Flag, which lets the notice be set in the same statement.
  serve.stringFlag(&f.redisURL, "redis-url", 0, "", "ignored; jobs are stored in the SQLite database").deprecated =
      "jobs are stored in the SQLite database; remove the flag";

  Command& tls = group(*root, "tls", "inspect the certificates served by the web UI and API");
  leaf(tls, "status", "print the configured certificates and their expiry", ArgRule::none(),
       [&cfg](Invocation& inv) -> Status {
         auto settings = config::LoadSettings(*cfg.Paths);
         // A settings failure is reported with the config file's path in front.
         if (!settings) return fail(settings.error().wrap("read " + cfg.Paths->ConfigPath()));
         return notImplemented(inv);
       });

  addServiceCommands(*root);

  Command& install = leaf(*root, "install", "install the binaries, generate a TLS certificate, and load the daemon",
                          ArgRule::none(), [&f](Invocation& inv) -> Status {
                            // Comes before the pair check, so a user without root sees the sudo
                            // message even if the TLS flags are also wrong.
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

int run(const std::vector<std::string>& args, modules::ModuleList modules, std::span<const EmbeddedFile> webUI) {
  // Applies until the pre-run hook sets the level from --log-level.
  Logger::setGlobalLevel(Level::Info);
  // Declared before root so that it is destroyed after it; the tree's flags and lambdas point into
  // cfg.
  CLIConfig cfg;
  cfg.modules = modules;
  cfg.webUI = webUI;
  auto root = newRootCommand(cfg);
  auto st = execute(*root, args, Context::background(), stdout, stderr);
  // Pushes out buffered command output before the error line goes to stderr, keeping the two in
  // order when they share a terminal.
  std::fflush(stdout);
  // Any error gives exit code 1, whatever its kind; help and version requests count as success and
  // give 0.
  if (!st) {
    fmt::print(stderr, "kiln: {}\n", st.error().message());
    return 1;
  }
  return 0;
}

}  // namespace kiln::cli
