#include "cli/serve.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/credentials.h"
#include "api/domains.h"
#include "api/hub.h"
#include "api/job_submit.h"
#include "api/listener.h"
#include "api/live.h"
#include "api/server.h"
#include "api/static_files.h"
#include "api/streams.h"
#include "api/tls.h"
#include "auth/accounts.h"
#include "auth/secret.h"
#include "core/text.h"
#include "core/work_pool.h"
#include "db/db.h"
#include "engine/engine.h"
#include "jobs/action.h"
#include "jobs/job.h"
#include "jobs/service.h"
#include "platform/platform.h"
#include "platform/signals.h"

namespace kiln::cli {

namespace {

// The job service as the API sees it: the pending job crosses as JSON.
class ServiceQueue : public api::JobQueue {
 public:
  explicit ServiceQueue(jobs::Service& service) : service_(service) {}
  Result<nlohmann::json> submit(const Context& ctx, const jobs::Request& request) override {
    auto job = KILN_TRY(service_.Submit(ctx, request));
    return nlohmann::json::parse(jobs::toJSON(job));
  }

 private:
  jobs::Service& service_;
};

// The development directory when one is given, else the UI built into the
// executable, else none (the API runs alone).
std::shared_ptr<api::StaticFileSystem> resolveStaticFS(const std::string& devDir,
                                                       std::span<const EmbeddedFile> builtin) {
  if (!devDir.empty()) return api::directoryFileSystem(devDir);
  return api::embeddedFileSystem(builtin);
}

// The most live streams (WebSockets, wait streams) the daemon keeps.
constexpr size_t kMaxStreams = 4096;

// Every connection and live stream costs a descriptor: the daemon takes all
// the descriptors its hard limit allows. Returns the soft limit in force.
rlim_t raiseDescriptorLimit(const Logger& log) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      log.debug("raised descriptor limit", {{"from", lim.rlim_cur}, {"to", raised.rlim_cur}});
      return raised.rlim_cur;
    }
  }
  return lim.rlim_cur;
}

// What the daemon's descriptors are shared out for: live streams (each
// holds one, a bridge two), connections (each one; a live stream's
// included), and the rest in reserve (QEMU's sockets, files, the
// database) so that the daemon can always answer.
struct Capacity {
  size_t streams;      // signed-in live streams
  size_t signIns;      // upgrades still signing in
  size_t connections;  // connections served at once
};
Capacity capacityOf(rlim_t descriptors) {
  const size_t fds = descriptors == RLIM_INFINITY ? 4 * kMaxStreams : static_cast<size_t>(descriptors);
  const size_t streams = std::clamp<size_t>(fds / 4, 16, kMaxStreams);
  return {streams, std::clamp<size_t>(streams / 8, 8, 512), std::max<size_t>(64, fds / 2)};
}

std::string displayAddress(const std::string& host, uint16_t port) {
  if (host.empty()) return fmt::format(":{}", port);
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace

Result<std::unique_ptr<api::Listener>> listenOn(api::AsyncHandler handler, const std::string& host, uint16_t port,
                                                api::ListenerOptions lo) {
  if (!host.empty()) return api::Listener::start(std::move(handler), host, port, lo);
  auto dual = api::Listener::start(handler, "::", port, lo);
  if (dual) return dual;
  return api::Listener::start(std::move(handler), "0.0.0.0", port, lo);
}

Result<std::pair<std::string, uint16_t>> splitListenAddress(std::string_view addr) {
  auto invalid = [&] { return failf("invalid listen address {}", quote(addr)); };
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return invalid();
  std::string_view host = addr.substr(0, colon);
  std::string_view port = addr.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']') || host.size() < 3) return invalid();
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return invalid();
  }
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) {
    return invalid();
  }
  unsigned long n = std::stoul(std::string(port));
  if (n > 65535) return invalid();
  return std::pair{std::string(host), static_cast<uint16_t>(n)};
}

Result<api::Operations> daemonOperations(const api::ResourceDeps& resources, modules::ModuleList modules) {
  api::Operations ops;
  for (const auto& m : modules) {
    if (!m.routes) continue;
    ops.setOwner(m.name);
    KILN_TRY_WRAP(m.routes(ops, resources), fmt::format("register {} routes", m.name));
  }
  return ops;
}

Status Serve(const Context& ctx, const config::Paths& paths, const ServeOptions& opts) {
  const Logger& log = ctx.logger();
  if (opts.tlsCert.empty() != opts.tlsKey.empty()) return fail("--tls-cert and --tls-key must be provided together");
  auto [host, port] = KILN_TRY(splitListenAddress(opts.addr));
  // Whether the daemon can serve HTTPS is known before anything is made:
  // one module provides the certificates.
  const modules::Module* tlsModule = nullptr;
  for (const auto& m : opts.modules) {
    if (!m.certificates) continue;
    if (tlsModule) return failf("modules {} and {} both provide the TLS certificates", tlsModule->name, m.name);
    tlsModule = &m;
  }
  if (opts.tls && !tlsModule) return fail("this build cannot serve TLS; use --tls=false");
  if (!opts.tls) tlsModule = nullptr;
  // Before any thread starts, so that every thread inherits the mask (and
  // the daemon's threads share a few heap arenas: it runs within an
  // address-space limit).
  platform::StopSignals signals;
  platform::boundAllocatorArenas();
  const Capacity capacity = capacityOf(raiseDescriptorLimit(log));

  std::string secret = KILN_TRY_WRAP(auth::LoadOrCreateSecret(paths.JWTSecretPath()), "load jwt secret");
  db::DB database = KILN_TRY(db::Shared(ctx, paths.DBPath()));
  auto accounts = std::make_shared<const auth::Accounts>(std::move(database), std::move(secret));
  KILN_TRY(auth::EnsureFirstAdmin(ctx, *accounts, paths.Root, opts.adminPassword));

  engine::Engine engine(paths, modules::engineServices(opts.modules));
  for (const auto& m : opts.modules) {
    if (m.prepare) m.prepare(ctx, engine);
  }

  auto files = resolveStaticFS(opts.devDir, opts.builtinUI);
  auto actions = std::make_shared<jobs::ActionTable>();
  for (const auto& m : opts.modules) {
    if (!m.actions) continue;
    actions->setOwner(m.name);
    KILN_TRY_WRAP(m.actions(*actions, engine), fmt::format("register {} actions", m.name));
  }
  db::DB jobsDB = KILN_TRY_WRAP(engine.OpenDB(ctx), "open job database");
  auto service = KILN_TRY_WRAP(jobs::Service::New(std::move(jobsDB), actions), "create job service");
  if (auto st = service->Start(ctx); !st) {
    service->Close();
    return fail(st.error().wrap("start job service"));
  }
  // From here on the job service is closed on every path.
  struct CloseService {
    jobs::Service& s;
    ~CloseService() { s.Close(); }
  } closeService{*service};

  for (const auto& m : opts.modules) {
    if (!m.start) continue;
    KILN_TRY_WRAP(m.start(ctx, modules::Startup{engine, *service, opts.reconcile}), fmt::format("start {}", m.name));
  }

  // HTTPS: the certificate provider, made after the job service so that
  // the boot work is queued whatever it says.
  std::shared_ptr<api::CertificateProvider> certificates;
  if (tlsModule) {
    certificates = KILN_TRY(
        tlsModule->certificates(ctx, modules::TlsRequest{paths, opts.tlsCert, opts.tlsKey, opts.addr}));
  }

  // Requests that may block, and the blocking set-up of console streams,
  // run here and never on the threads that serve everything else. Its
  // tasks use the engine and the job service, declared before it: the pool
  // (its last owner is this scope, the server going first) ends before
  // they go.
  auto pool = std::make_shared<WorkPool>();
  // Signing in has capacity of its own: bcrypt at most a few at once, and
  // no flood of other slow requests in its way.
  auto signInPool = std::make_shared<WorkPool>(WorkPool::Options{.threads = 4, .queue = 64});
  // One account takes at most a quarter of the live streams, one client
  // address a quarter of the upgrades still signing in; when those are
  // all taken the oldest gives way, so that upgrades from many addresses
  // that never sign in cannot keep a client that does out.
  api::StreamBudget budget(capacity.streams, std::max<size_t>(4, capacity.streams / 4));
  api::StreamBudget signIns(capacity.signIns, std::max<size_t>(2, capacity.signIns / 4),
                            api::StreamBudget::WhenFull::GiveWay);
  auto streams = std::make_shared<api::StreamDeps>();
  streams->checkSession = api::sessionChecker(accounts);
  streams->pool = pool.get();
  streams->signIn = &signIns;
  streams->budget = &budget;

  api::ResourceDeps resources{&engine, service.get(), std::make_shared<ServiceQueue>(*service), accounts, nullptr,
                              streams, certificates};
  api::Domains domains;
  for (const auto& m : opts.modules) {
    if (!m.domains) continue;
    domains.setOwner(m.name);
    KILN_TRY_WRAP(m.domains(domains, resources), fmt::format("register {} domains", m.name));
  }
  api::ResourceHub hub(std::move(domains).take());
  resources.hub = &hub;

  api::ServerOptions so;
  so.pool = pool;
  so.publicPool = signInPool;
  so.authenticate = api::accountsAuthenticator(accounts);
  so.files = files;
  so.broadcast = [&hub](const std::vector<std::string>& names) { hub.broadcast(names); };
  so.operations = KILN_TRY(daemonOperations(resources, opts.modules));
  so.logger = log;
  auto server = KILN_TRY_WRAP(api::Server::create(std::move(so)), "build api server");

  api::ListenerOptions lo;
  lo.logger = log;
  lo.admit = server->admitter();
  lo.streams = server->streamCheck();
  lo.maxConnections = capacity.connections;
  if (certificates) lo.tls = std::make_shared<const api::TlsOptions>(certificates->tlsOptions());
  auto listener = KILN_TRY(listenOn(server->handler(), host, port, std::move(lo)));

  // The modules' background tasks (the network watcher, the screenshot
  // pass), each on its own thread over its own Engine; they end with the
  // daemon.
  auto [bgCtx, stopBackground] = ctx.withCancel();
  std::vector<std::unique_ptr<engine::Engine>> bgEngines;
  std::vector<std::jthread> background;
  struct StopBackground {
    std::function<void()>& stop;
    std::vector<std::jthread>& threads;
    ~StopBackground() {
      stop();
      threads.clear();  // joins
    }
  } stopBg{stopBackground, background};
  for (const auto& m : opts.modules) {
    if (!m.background) continue;
    auto& e = *bgEngines.emplace_back(std::make_unique<engine::Engine>(paths, modules::engineServices(opts.modules)));
    background.emplace_back([task = m.background, &e, jobs = service.get(), &resources, c = bgCtx] {
      task(c, modules::Background{e, *jobs, resources});
    });
  }
  log.info("starting web server",
           {{"addr", displayAddress(host, listener->port())}, {"ui", files != nullptr}, {"tls", certificates != nullptr}});

  int sig = 0;
  while (!ctx.done() && (sig = signals.wait(std::chrono::milliseconds(250))) == 0) {
  }
  log.info("shutting down web server", {{"signal", sig == 0 ? std::string("none") : std::string(strsignal(sig))}});
  auto st = listener->shutdown(kShutdownGrace);
  if (!st) return fail(st.error().wrap("shutdown web server"));
  return {};
}

}  // namespace kiln::cli
