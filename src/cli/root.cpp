#include "cli/root.h"

#include <cstdio>
#include <cstdlib>

#include "cli/serve.h"
#include "cli/tree.h"
#include "config/paths.h"
#include "core/log.h"
#include "platform/platform.h"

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

Command& joinGroup(Command& parent, std::string_view name, std::string shortText) {
  if (Command* existing = parent.find(name)) return *existing;
  return group(parent, std::string(name), std::move(shortText));
}

// The command's name is taken from the invocation at run time, so one handler body suits every
// command that uses it.
RunFn pending() {
  return [](Invocation& inv) -> Status { return notImplemented(inv); };
}

Status requireTLSPair(const std::string& cert, const std::string& key) {
  if (cert.empty() != key.empty()) return fail("--tls-cert and --tls-key must be provided together");
  return {};
}

std::unique_ptr<Command> newRootCommand(CLIConfig& cfg) {
  auto root = std::make_unique<Command>("kiln", "lightweight macOS VMM (qemu + Apple Hypervisor.framework)");
  // The variables of the root's own leaf commands' flags.
  struct Flags {
    std::string serveAddr, serveDevDir, serveTLSCert, serveTLSKey, redisURL;
    bool serveReconcile = true, serveTLS = true;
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
    if (!m.commands) continue;
    root->setRegistrant(m.name);
    m.commands(*root, cfg);
  }
  root->setRegistrant({});

  Command& serve = leaf(*root, "serve", "start the web UI and HTTP API", ArgRule::any(),
                        [&cfg, &f](Invocation& inv) -> Status {
                          KILN_TRY(requireTLSPair(f.serveTLSCert, f.serveTLSKey));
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
  serve.stringFlag(&f.redisURL, "redis-url", 0, "", "ignored; jobs are stored in the SQLite database").deprecated =
      "jobs are stored in the SQLite database; remove the flag";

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
