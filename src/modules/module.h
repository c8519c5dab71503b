// A module of kiln: one folder that adds job actions, API routes, commands
// and engine services through one registration, so that a new area of the
// system (host networking, USB, metrics, TLS) lands without editing the
// job runner, the API server, the command tree or the Engine.
//
// The executable lists its modules once (modules/builtin.cpp); the command
// line and the daemon call each part a module fills in.
#pragma once

#include <functional>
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
}
namespace kiln::api {
struct Routes;
struct ResourceDeps;
struct ResourceDomain;
}  // namespace kiln::api
namespace kiln::cli {
class Command;
struct CLIConfig;
}  // namespace kiln::cli

namespace kiln::modules {

struct Module {
  std::string_view name;
  // Engine services the module provides (for example host networking);
  // applied before any Engine is made.
  std::function<void(engine::Services&)> services;
  // Job actions; `engine` outlives the table.
  std::function<Status(jobs::ActionTable&, engine::Engine&)> actions;
  // API handlers by operation ID, and routes of the module's own; `deps`
  // outlives them.
  std::function<Status(api::Routes&, const api::ResourceDeps& deps)> routes;
  // Commands under the root command; `cfg` outlives the tree.
  std::function<void(cli::Command& root, cli::CLIConfig& cfg)> commands;
  // Resource lists the daemon's live event hub watches; `deps` outlives
  // them.
  std::function<void(std::vector<api::ResourceDomain>& domains, const api::ResourceDeps& deps)> domains;
  // A task the daemon runs for its whole life on a thread of its own over
  // an Engine of its own; it returns once `ctx` ends.
  std::function<void(const Context& ctx, engine::Engine& engine)> background;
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
