// The daemon: `kiln serve` brings up the signing secret, the first
// administrator, the job service with the modules' actions, the modules'
// start-up steps, event domains, API operations and background tasks, and
// the API server; it serves HTTP until SIGINT or SIGTERM and then shuts
// down in order. It knows the modules only through modules/module.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "api/listener.h"
#include "api/operations.h"
#include "api/resource_deps.h"
#include "config/paths.h"
#include "core/context.h"
#include "core/embedded.h"
#include "core/error.h"
#include "modules/module.h"

namespace kiln::cli {

struct ServeOptions {
  std::string addr = ":8080";  // "host:port"; an empty host means every address
  std::string devDir;          // serve the web UI from this directory
  // The web UI built into the executable, served when no devDir is given
  // (empty: the daemon serves the API alone).
  std::span<const EmbeddedFile> builtinUI;
  bool reconcile = true;       // queue a "boot.reconcile" job at start
  bool tls = true;
  std::string tlsCert, tlsKey;
  // The value of KILN_ADMIN_PASSWORD (empty when unset).
  std::string adminPassword;
  // The modules whose actions and routes the daemon serves.
  modules::ModuleList modules;
};

// How long requests in progress may take to finish at shutdown.
inline constexpr std::chrono::seconds kShutdownGrace{10};

// Splits a listen address into host and port: ":8080" -> ("", 8080),
// "127.0.0.1:0" -> ("127.0.0.1", 0), "[::1]:80" -> ("::1", 80). Fails with
// "invalid listen address %q" otherwise.
Result<std::pair<std::string, uint16_t>> splitListenAddress(std::string_view addr);

// Listens on `host` and `port`; an empty host means every address (both
// families when the host allows, else IPv4 only).
Result<std::unique_ptr<api::Listener>> listenOn(api::AsyncHandler handler, const std::string& host, uint16_t port,
                                                api::ListenerOptions options);

// Every module's API operations over `resources` (which outlives them):
// the daemon's routes and its document. Two registrations of one name fail,
// naming both modules.
Result<api::Operations> daemonOperations(const api::ResourceDeps& resources, modules::ModuleList modules);

// Runs the daemon until SIGINT, SIGTERM or the end of `ctx`; returns the
// result of serving (success after an orderly shutdown).
Status Serve(const Context& ctx, const config::Paths& paths, const ServeOptions& opts);

}  // namespace kiln::cli
