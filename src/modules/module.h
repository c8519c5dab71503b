// A module of kiln: one folder that adds job actions, API operations (with
// their documentation), commands, event domains, start-up steps,
// background work and engine services through one registration, so that a
// new area of the system (host networking, USB, metrics, TLS) lands without
// editing the job runner, the API server, the command tree or the Engine.
//
// The executable lists its modules once (modules/builtin.cpp); the command
// line and the daemon call each part a module fills in. Names are the
// module's own: a second registration of an action, an operation, a
// command or a domain, by another module or the same, stops the executable
// with an error that names both.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "core/context.h"

#include "core/error.h"
#include "engine/services.h"

namespace kiln::engine {
class Engine;
}  // namespace kiln::engine
namespace kiln::jobs {
class ActionTable;
class Submitter;
}  // namespace kiln::jobs
namespace kiln::config {
struct Paths;
}  // namespace kiln::config
namespace kiln::api {
class CertificateProvider;
class Operations;
class Domains;
struct ResourceDeps;
}  // namespace kiln::api
namespace kiln::cli {
class Command;
struct CLIConfig;
}  // namespace kiln::cli

namespace kiln::modules {

// The daemon's start, as a module's start-up step sees it.
struct Startup {
  engine::Engine& engine;
  jobs::Submitter& jobs;
  // Whether the daemon does its boot work (starting autostart VMs and the
  // like); `kiln serve --reconcile=false` turns it off.
  bool reconcile = true;
};

// What a module's background task works with.
struct Background {
  engine::Engine& engine;  // its own
  jobs::Submitter& jobs;
  const api::ResourceDeps& resources;  // the daemon's
};

// The daemon's HTTPS, as the module that provides its certificates is
// asked for it.
struct TlsRequest {
  const config::Paths& paths;
  // From the command line: both or neither.
  std::string cert, key;
  std::string addr;  // the daemon's listen address
};

struct Module {
  std::string_view name;
  // Engine services the module provides (for example host networking);
  // applied before any Engine is made.
  std::function<void(engine::Services&)> services;
  // Job actions; `engine` outlives the table.
  std::function<Status(jobs::ActionTable&, engine::Engine&)> actions;
  // API operations (route, documentation, handler; no handler: not built
  // yet, 501) and the component schemas their documentation refers to.
  // `deps` outlives them; handlers look at it when they run, never when
  // they are made (a server built for its document has no Engine).
  std::function<Status(api::Operations&, const api::ResourceDeps& deps)> routes;
  // Commands under the root command; `cfg` outlives the tree.
  std::function<void(cli::Command& root, cli::CLIConfig& cfg)> commands;
  // Resource lists the daemon's live event hub watches; `deps` outlives
  // them.
  std::function<Status(api::Domains& domains, const api::ResourceDeps& deps)> domains;
  // Runs once as the daemon starts, right after its accounts are ready and
  // before the job service (seeding what a fresh data directory starts
  // with). It cannot stop the daemon: the module logs what went wrong.
  std::function<void(const Context& ctx, engine::Engine& engine)> prepare;
  // Runs once as the daemon starts, after the job service and before the
  // API serves; a failure stops the daemon.
  std::function<Status(const Context& ctx, const Startup& startup)> start;
  // A task the daemon runs for its whole life on a thread of its own over
  // an Engine of its own, queuing jobs through `bg.jobs`; it returns once
  // `ctx` ends.
  std::function<void(const Context& ctx, const Background& bg)> background;
  // The certificate provider the daemon serves HTTPS with (one module
  // provides it); made once as the daemon starts, before the API's routes,
  // and a failure stops the daemon.
  std::function<Result<std::shared_ptr<api::CertificateProvider>>(const Context& ctx, const TlsRequest& request)>
      certificates;
};

using ModuleList = std::span<const Module>;

// The engine services `modules` provide; those none provides keep their
// defaults.
inline engine::Services engineServices(ModuleList modules) {
  engine::Services s;
  for (const auto& m : modules) {
    if (m.services) m.services(s);
  }
  return s;
}

}  // namespace kiln::modules
